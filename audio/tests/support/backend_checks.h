// SPDX-License-Identifier: MIT
#pragma once

// What every backend on a sound server must do, checked the same way on
// each: the backend's test sets up the server and its clients, these drive
// the platform. Call them inside ASSERT_NO_FATAL_FAILURE.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/platform/platform.h"
#include "audio/tests/support/platform_reads.h"
#include "audio/tests/support/tap_rig.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::testing {

// Waits for a second of the rig's audio; its last half second carries the
// 1 kHz tone and not the 2.5 kHz one.
inline void expectTapHearsTheTone(TapRig& rig) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(waitFor([&] { return rig.capture.frames() > 48000; }, 5s));
  auto x = rig.capture.tail(24000);
  EXPECT_TRUE(hasTone(x, 1000, 2500)) << tonePower(x, 1000, 48000) << " " << tonePower(x, 2500, 48000);
}

// A tap on the process object of a player of the 1 kHz tone, while another
// plays the 2.5 kHz one: the tap's format is the one every tap delivers, its
// device alive, and it records the one player only.
inline void expectTapRecordsOnlyItsProcess(platform::Platform& p, platform::ObjectID object) {
  using namespace platform;
  TapRig rig(p, {object});
  StreamDescription d{};
  uint32_t io = sizeof d;
  ASSERT_EQ(p.getPropertyData(rig.tap, addr(kTapFormat), {}, io, std::as_writable_bytes(std::span(&d, 1))), kNoError);
  auto format = AudioFormat::fromStreamDescription(d);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, (AudioFormat{48000, 2, SampleType::float32, true}));
  EXPECT_EQ(read<uint32_t>(p, rig.device, kDeviceIsAlive), 1u);
  expectTapHearsTheTone(rig);
}

// With the server lost (kill) a device is dead, its listener told once on
// its queue, and taps unsupported; once a server is back (restart) a later
// call connects again, and the dead device stays dead.
inline void expectDeviceDiesWithTheServer(platform::Platform& p, const std::function<void()>& kill,
                                          const std::function<void()>& restart) {
  using namespace platform;
  using namespace std::chrono_literals;
  ASSERT_TRUE(p.processTapsSupported());
  TapRig rig(p, {});
  ASSERT_EQ(read<uint32_t>(p, rig.device, kDeviceIsAlive), 1u);
  std::atomic<int> fired = 0;
  std::atomic<bool> onQueue = false;
  auto listener = std::make_shared<const ListenerBlock>([&] {
    onQueue = rig.queue.isCurrent();
    ++fired;
  });
  auto removed = std::make_shared<const ListenerBlock>([&] { ADD_FAILURE() << "removed listener ran"; });
  ASSERT_EQ(p.addPropertyListener(rig.device, addr(kDeviceIsAlive), rig.queue, listener), kNoError);
  ASSERT_EQ(p.addPropertyListener(rig.device, addr(kDeviceIsAlive), rig.queue, removed), kNoError);
  // Removal goes by the registration: a copy of the block is another listener.
  auto copy = std::make_shared<const ListenerBlock>(*removed);
  EXPECT_EQ(p.removePropertyListener(rig.device, addr(kDeviceIsAlive), rig.queue, copy),
            platform::kStatusUnknownListener);
  EXPECT_EQ(p.removePropertyListener(rig.device, addr(kDeviceIsAlive), rig.queue, removed), kNoError);

  kill();
  EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }, 3s));
  rig.queue.sync([] {});
  EXPECT_TRUE(onQueue.load());
  EXPECT_EQ(read<uint32_t>(p, rig.device, kDeviceIsAlive), 0u);
  EXPECT_FALSE(p.processTapsSupported());

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(waitFor([&] { return p.processTapsSupported(); }, 5s));
  EXPECT_EQ(read<uint32_t>(p, rig.device, kDeviceIsAlive), 0u);  // a dead device stays dead
  TapRig again(p, {});
  EXPECT_EQ(read<uint32_t>(p, again.device, kDeviceIsAlive), 1u);
  EXPECT_EQ(fired.load(), 1);
}

// A platform whose server is not there: every call that needs it fails at
// once with the status that says so, what needs none still answers.
// ownName: this test program's name as the kernel keeps it.
inline void expectEveryCallFailsQuicklyWithoutServer(platform::Platform& p, const std::string& ownName,
                                                     std::chrono::steady_clock::time_point start) {
  using namespace platform;
  using namespace std::chrono_literals;
  using platform::kStatusNoAudioServer;
  EXPECT_FALSE(p.processTapsSupported());
  uint32_t size = 0;
  EXPECT_EQ(p.getPropertyDataSize(kSystemObject, addr(kProcessObjectList), {}, size), kStatusNoAudioServer);
  TapDescription td;
  td.kind = TapDescription::Kind::globalExcludingProcesses;
  td.uuid = "0";
  ObjectID tap = 42;
  EXPECT_EQ(p.createProcessTap(td, tap), kStatusNoAudioServer);
  EXPECT_EQ(tap, kNoObject);
  auto engine = p.makeInputEngine();
  EXPECT_EQ(engine->inputFormat().channels, 0u);
  EXPECT_TRUE(engine->start().has_value());
  // What needs no server still answers.
  EXPECT_EQ(p.microphoneAuthorization(), kAuthorizationAuthorized);
  EXPECT_EQ(p.ownPid(), getpid());
  EXPECT_EQ(p.parentPid(getpid()), uint32_t(getppid()));
  EXPECT_EQ(p.processName(getpid()), ownName);
  EXPECT_EQ(p.executablePath(getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(p.parentPid(-1).has_value());
  EXPECT_FALSE(p.executablePath(0).has_value());
  EXPECT_FALSE(p.responsiblePidFunction());
  // The consent service is the server's access control: without a server it
  // has no answer.
  auto consent = p.loadConsentService();
  ASSERT_TRUE(consent.preflight);
  EXPECT_EQ(consent.preflight("audio-capture"), 2);
  bool granted = false;
  p.requestMicrophoneAccess([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace qelo::testing
