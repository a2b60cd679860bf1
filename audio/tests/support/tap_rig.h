// SPDX-License-Identifier: MIT
#pragma once

// A process tap and its aggregate device made through the platform
// interface, as the system-audio source makes them, recording into memory:
// for the tests that drive a backend directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/dispatch/clock.h"
#include "audio/dispatch/serial_queue.h"
#include "audio/platform/platform.h"
#include "audio/tests/support/tones.h"

namespace qelo::testing {

// What an IO proc received: the left channel, and the time stamps.
struct Capture {
  std::mutex mutex;
  std::vector<float> left;
  struct Cycle {
    uint64_t hostTime;
    uint32_t frames;
    uint64_t calledAt;
    uint32_t flags;
  };
  std::vector<Cycle> cycles;
  size_t frames() {
    std::lock_guard lock(mutex);
    return left.size();
  }
  std::vector<float> tail(size_t n) {
    std::lock_guard lock(mutex);
    n = std::min(n, left.size());
    return {left.end() - long(n), left.end()};
  }
};

// A tap and its device on the given processes (none: global), delivering into capture.
struct TapRig {
  platform::Platform& p;
  dispatch::SerialQueue queue{"qelo-test.tap"};
  platform::ObjectID tap = platform::kNoObject, device = platform::kNoObject;
  platform::IOProcID proc = 0;
  Capture capture;

  TapRig(platform::Platform& platform, std::vector<platform::ObjectID> processes) : p(platform) {
    using namespace qelo::platform;
    TapDescription td;
    td.kind =
        processes.empty() ? TapDescription::Kind::globalExcludingProcesses : TapDescription::Kind::mixdownOfProcesses;
    td.processes = std::move(processes);
    td.uuid = "6B1C1D0A-0000-4000-8000-00000000000" + std::to_string(counter++ % 10);
    EXPECT_EQ(p.createProcessTap(td, tap), kNoError);
    AggregateDeviceDescription ad;
    ad.name = "Qelo Ostrel call";
    ad.taps = {{td.uuid, true}};
    EXPECT_EQ(p.createAggregateDevice(ad, device), kNoError);
    EXPECT_EQ(p.createIOProcID(
                  device, queue,
                  [this](const AudioTimeStamp&, std::span<const AudioBuffer> in, const AudioTimeStamp& inTime,
                         std::span<AudioBuffer>, const AudioTimeStamp&) {
                    if (in.empty()) return;
                    auto* f = reinterpret_cast<const float*>(in[0].data);
                    uint32_t frames = in[0].dataByteSize / (in[0].numberChannels * 4);
                    std::lock_guard lock(capture.mutex);
                    for (uint32_t i = 0; i < frames; ++i) capture.left.push_back(f[i * in[0].numberChannels]);
                    capture.cycles.push_back({inTime.hostTime, frames, dispatch::monotonicNanoseconds(), inTime.flags});
                  },
                  proc),
              kNoError);
    EXPECT_EQ(p.deviceStart(device, proc), kNoError);
  }
  ~TapRig() {
    p.deviceStop(device, proc);
    p.destroyIOProcID(device, proc);
    p.destroyAggregateDevice(device);
    p.destroyProcessTap(tap);
    queue.sync([] {});
  }
  TapRig(const TapRig&) = delete;
  TapRig& operator=(const TapRig&) = delete;
  static inline int counter = 0;
};

// Whether 48 kHz samples carry frequency f and it stands out over another.
inline bool hasTone(const std::vector<float>& x, double f, double other) {
  return tonePower(x, f, 48000) > 1e-3 && tonePower(x, f, 48000) > 100 * tonePower(x, other, 48000);
}

}  // namespace qelo::testing
