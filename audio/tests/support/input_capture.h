// SPDX-License-Identifier: MIT
#pragma once

// What an input engine delivered, gathered through its tap as the
// microphone source gathers it: for the tests that drive a backend directly.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::testing {

struct MicCapture {
  std::mutex mutex;
  std::vector<float> samples;                         // channel 0
  std::vector<std::pair<uint64_t, uint32_t>> stamps;  // capture time (0: none) and frames of each buffer
  platform::AudioFormat format;

  size_t frames() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// Buffers of 0.1 s of the given format into c.
inline void installCollector(platform::InputEngine& engine, MicCapture& c, const platform::AudioFormat& format) {
  engine.installTap(uint32_t(format.sampleRate / 10), format,
                    [&c](const platform::PcmBuffer& b, const platform::AudioTime& t) {
                      std::lock_guard lock(c.mutex);
                      c.format = b.format;
                      auto* f = reinterpret_cast<const float*>(b.planes[0].data());
                      for (uint32_t i = 0; i < b.frameLength; ++i) c.samples.push_back(f[i * b.format.channels]);
                      c.stamps.emplace_back(t.hostTimeValid ? t.hostTime : 0, b.frameLength);
                    });
}

}  // namespace qelo::testing
