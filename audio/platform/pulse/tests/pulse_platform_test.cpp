// SPDX-License-Identifier: MIT
// The PulseAudio platform driven directly, against the private server of
// scripts/pulse-session.sh: paplay and parecord as the clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/dispatch/clock.h"
#include "audio/platform/pulse/pulse_platform.h"
#include "audio/tests/support/backend_checks.h"
#include "audio/tests/support/child.h"
#include "audio/tests/support/input_capture.h"
#include "audio/tests/support/platform_reads.h"
#include "audio/tests/support/scoped_env.h"
#include "audio/tests/support/sound_server_test.h"
#include "audio/tests/support/tap_rig.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::platform::pulse {
namespace {

using namespace std::chrono_literals;
using namespace qelo::testing;

// Whether the server has a record stream of the process.
bool recording(pid_t pid) {
  return shell("pactl list source-outputs | grep -q 'application.process.id = \"" + std::to_string(pid) + "\"'");
}

class PulsePlatformTest : public qelo::testing::SoundServerTest {
 protected:
  PulsePlatformTest() : SoundServerTest(qelo::testing::SoundServer::pulse, "qelo-pulse-test", 30) {}
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped()) return;
    platform_ = makePlatform();
  }
  void TearDown() override {
    platform_.reset();
    SoundServerTest::TearDown();
  }

  // A player on a sink of the server (the default one unless told).
  static std::unique_ptr<Child> play(const std::string& file, const std::string& sink = "qelo-test-sink") {
    return std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=" + sink, file});
  }

  // Waits until the process has a process object.
  ObjectID awaitObject(int32_t pid) {
    ObjectID id = kNoObject;
    waitFor([&] { return (id = objectOf(*platform_, pid)) != kNoObject; }, 5s);
    return id;
  }

  std::unique_ptr<Platform> platform_;
};

TEST_F(PulsePlatformTest, ProcessObjectsOfAPlayerAndRecorders) {
  auto player = play(tone1k_);
  Child recorder({"parecord", "--device=qelo-test-source", (dir_ / "rec.wav").string()});
  // Recording what a sink plays is no input.
  Child monitorRecorder({"parecord", "--device=qelo-test-sink.monitor", (dir_ / "monitor.wav").string()});
  Platform& p = *platform_;
  const ObjectID playerObject = awaitObject(player->pid());
  const ObjectID recorderObject = awaitObject(recorder.pid());
  const ObjectID monitorObject = awaitObject(monitorRecorder.pid());
  ASSERT_NE(playerObject, kNoObject);
  ASSERT_NE(recorderObject, kNoObject);
  ASSERT_NE(monitorObject, kNoObject);
  EXPECT_NE(playerObject, recorderObject);
  EXPECT_GT(playerObject, kSystemObject);

  auto list = processList(p);
  for (ObjectID object : {playerObject, recorderObject, monitorObject})
    EXPECT_NE(std::find(list.begin(), list.end(), object), list.end()) << object;
  EXPECT_EQ(read<int32_t>(p, playerObject, kProcessPid), player->pid());
  EXPECT_EQ(read<int32_t>(p, recorderObject, kProcessPid), recorder.pid());
  EXPECT_TRUE(waitFor([&] { return read<uint32_t>(p, recorderObject, kProcessIsRunningInput) == 1u; }, 5s));
  // Once its stream is there, the monitor's recorder is still none.
  ASSERT_TRUE(waitFor([&] { return recording(monitorRecorder.pid()); }, 5s));
  EXPECT_EQ(read<uint32_t>(p, monitorObject, kProcessIsRunningInput), 0u);
  EXPECT_EQ(read<uint32_t>(p, playerObject, kProcessIsRunningInput), 0u);
  std::optional<std::string> bundle = "unset";
  EXPECT_EQ(p.getPropertyString(playerObject, addr(kProcessBundleId), bundle), kNoError);
  EXPECT_FALSE(bundle.has_value());  // no sandbox vouches for an application id
  // A process that is no client of the server is none.
  EXPECT_EQ(objectOf(p, getppid()), kNoObject);

  player->kill();
  EXPECT_TRUE(waitFor(
      [&] {
        auto l = processList(p);
        return objectOf(p, player->pid()) == kNoObject && std::find(l.begin(), l.end(), playerObject) == l.end();
      },
      5s));
  EXPECT_EQ(objectOf(p, recorder.pid()), recorderObject);  // the id stays while the process is connected
}

TEST_F(PulsePlatformTest, TapOnAPidCapturesItsToneAndNotAnotherProcesses) {
  auto wanted = play(tone1k_);
  auto other = play(tone2k5_);
  const ObjectID object = awaitObject(wanted->pid());
  ASSERT_NE(object, kNoObject);
  ASSERT_NE(awaitObject(other->pid()), kNoObject);

  expectTapRecordsOnlyItsProcess(*platform_, object);
}

// Every sink, not only the default one: speakers and a headset alike.
TEST_F(PulsePlatformTest, GlobalTapRecordsAPlayerOnAnySink) {
  auto player = play(tone1k_, "qelo-test-sink2");
  ASSERT_NE(awaitObject(player->pid()), kNoObject);
  TapRig rig(*platform_, {});
  expectTapHearsTheTone(rig);
}

TEST_F(PulsePlatformTest, InputEngineRecordsTheDefaultSource) {
  // What plays on the feed sink is what the session's default source hears.
  auto voice = play(tone1k_, "qelo-mic-feed");
  auto engine = platform_->makeInputEngine();
  AudioFormat format;
  ASSERT_TRUE(waitFor([&] { return (format = engine->inputFormat()).channels == 1; }, 5s));
  EXPECT_EQ(format.sampleRate, 48000);

  MicCapture c;
  installCollector(*engine, c, format);
  ASSERT_FALSE(engine->start().has_value());
  ASSERT_TRUE(waitFor([&] { return c.frames() > 48000; }, 5s));
  {
    std::lock_guard lock(c.mutex);
    std::vector<float> tail(c.samples.end() - 24000, c.samples.end());
    EXPECT_GT(tonePower(tail, 1000, 48000), 1e-3);
    EXPECT_EQ(c.format, format);
    // Stamped, and captured before they reached us.
    const int64_t age = int64_t(dispatch::monotonicNanoseconds()) - int64_t(c.stamps.back().first);
    EXPECT_NE(c.stamps.back().first, 0u);
    EXPECT_GT(age, 0);
    EXPECT_LT(age, 1'000'000'000);
  }
  engine->stop();
  const size_t after = c.frames();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.frames(), after);  // nothing arrives after stop
}

// A server of its own, so that killing it leaves the shared one alone.
TEST_F(PulsePlatformTest, LosingTheServerKillsTheDeviceAndALaterCallReconnects) {
  const std::string script = QELO_PULSE_SESSION_SCRIPT;
  const auto session = dir_ / "server";
  auto startServer = [&] { return shell(script + " start " + session.string() + " >/dev/null"); };
  ASSERT_TRUE(startServer());
  struct Stopped {
    std::string command;
    ~Stopped() { shell(command); }
  } stopped{script + " stop " + session.string()};
  pid_t daemon = 0;
  std::ifstream(session / "pid") >> daemon;
  ASSERT_GT(daemon, 0);

  // Set while no platform is open: libpulse reads it when it connects.
  ScopedEnv address("PULSE_SERVER", "unix:" + (session / "runtime/pulse/native").string());
  auto own = makePlatform();
  expectDeviceDiesWithTheServer(
      *own, [&] { ::kill(daemon, SIGKILL); },
      [&] {
        ASSERT_TRUE(shell(stopped.command));
        ASSERT_TRUE(startServer());
      });
  own.reset();
}

TEST(PulseNoServer, EveryCallFailsQuickly) {
  const auto start = std::chrono::steady_clock::now();
  ScopedEnv address("PULSE_SERVER", "unix:/nonexistent/qelo-no-such-server");
  auto own = makePlatform();
  // The kernel keeps 15 characters of the name.
  expectEveryCallFailsQuicklyWithoutServer(*own, "qelo_audio_puls", start);
  own.reset();
}

}  // namespace
}  // namespace qelo::platform::pulse
