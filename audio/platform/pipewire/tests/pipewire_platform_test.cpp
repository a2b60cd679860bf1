// SPDX-License-Identifier: MIT
// Runs against the private session of scripts/pipewire-session.sh.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "audio/dispatch/clock.h"
#include "audio/platform/pipewire/pipewire_platform.h"
#include "audio/platform/pipewire/tests/player.h"
#include "audio/tests/support/backend_checks.h"
#include "audio/tests/support/child.h"
#include "audio/tests/support/input_capture.h"
#include "audio/tests/support/platform_reads.h"
#include "audio/tests/support/sound_server_test.h"
#include "audio/tests/support/tap_rig.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::platform::pipewire {
namespace {

// Slowed down several times, a realtime callback now and then misses graph
// cycles on a busy machine (seen under ASan: 85 ms on the tap, 21 ms on the
// microphone, each logged as lost): the buffer after such a gap is short and
// starts late, which measures the sanitizer, not the stamps. Contiguity is
// checked in the optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCyclesAllCaught = false;
#else
constexpr bool kCyclesAllCaught = true;
#endif

using namespace std::chrono_literals;
using dispatch::monotonicNanoseconds;
using namespace qelo::testing;

class PipewireTest : public qelo::testing::SoundServerTest {
 protected:
  PipewireTest() : SoundServerTest(qelo::testing::SoundServer::pipewire, "qelo-pw-test", 30) {}

  std::unique_ptr<Child> play(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"pw-play"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return std::make_unique<Child>(argv);
  }

  // Waits until the process has a process object.
  ObjectID awaitObject(int32_t pid) {
    ObjectID id = kNoObject;
    // The server reports new clients some time after they start, so the lookup is repeated. After
    // 5 s without success the caller gets kNoObject and has to assert on it.
    waitFor([&] { return (id = objectOf(platform_, pid)) != kNoObject; }, 5s);
    return id;
  }

  std::unique_ptr<Platform> owned_ = makePlatform();
  Platform& platform_ = *owned_;
};

TEST_F(PipewireTest, ProcessObjectsOfAPlayerAndARecorder) {
  auto player = play(tone1k_);
  Child recorder({"pw-record", (dir_ / "rec.wav").string()});
  ObjectID playerObject = awaitObject(player->pid());
  ObjectID recorderObject = awaitObject(recorder.pid());
  ASSERT_NE(playerObject, kNoObject);
  ASSERT_NE(recorderObject, kNoObject);
  EXPECT_NE(playerObject, recorderObject);
  EXPECT_GT(playerObject, kSystemObject);

  auto list = processList(platform_);
  EXPECT_NE(std::find(list.begin(), list.end(), playerObject), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), recorderObject), list.end());
  EXPECT_EQ(read<int32_t>(platform_, playerObject, kProcessPid), player->pid());
  EXPECT_EQ(read<int32_t>(platform_, recorderObject, kProcessPid), recorder.pid());
  // The recorder has a process object before its stream runs, so this state needs waiting for. The
  // player opens no input and can be checked at once.
  EXPECT_TRUE(waitFor([&] { return read<uint32_t>(platform_, recorderObject, kProcessIsRunningInput) == 1u; }, 5s));
  EXPECT_EQ(read<uint32_t>(platform_, playerObject, kProcessIsRunningInput), 0u);
  // Starts with a value, so that the check below proves the call cleared it and did not just leave
  // it alone.
  std::optional<std::string> bundle = "unset";
  EXPECT_EQ(platform_.getPropertyString(playerObject, addr(kProcessBundleId), bundle), kNoError);
  EXPECT_FALSE(bundle.has_value());  // pw-play names no application id
  // The id stays while the process plays. A process connected to the
  // server is one before it opens any stream (this test, through the
  // platform); one that is not connected is none.
  EXPECT_EQ(objectOf(platform_, player->pid()), playerObject);
  EXPECT_NE(objectOf(platform_, getpid()), kNoObject);
  EXPECT_EQ(objectOf(platform_, getppid()), kNoObject);

  player->kill();
  EXPECT_TRUE(waitFor([&] { return objectOf(platform_, playerObject) == kNoObject; }, 5s) ||
              waitFor(
                  [&] {
                    auto l = processList(platform_);
                    return std::find(l.begin(), l.end(), playerObject) == l.end();
                  },
                  5s));
  EXPECT_NE(read<int32_t>(platform_, playerObject, kProcessPid), std::optional<int32_t>(0));
}

TEST_F(PipewireTest, PropertyReadsFollowTheInterface) {
  auto player = play(tone1k_);
  ObjectID object = awaitObject(player->pid());
  ASSERT_NE(object, kNoObject);
  // Two bytes cannot hold a 32-bit pid. The call must refuse instead of writing a part, and must
  // report that it wrote nothing.
  uint32_t io = 2;
  std::byte small[2];
  EXPECT_EQ(platform_.getPropertyData(object, addr(kProcessPid), {}, io, small), kStatusBadSize);
  EXPECT_EQ(io, 0u);
  // The failed call above set io to 0, so the real size has to be put back.
  io = 4;
  int32_t pid = 0;
  // The translation needs a pid as its qualifier, and none is given here.
  EXPECT_EQ(platform_.getPropertyData(kSystemObject, addr(kTranslatePidToProcess), {}, io,
                                      std::as_writable_bytes(std::span(&pid, 1))),
            kStatusBadQualifier);
  EXPECT_EQ(platform_.getPropertyData(424242, addr(kProcessPid), {}, io, std::as_writable_bytes(std::span(&pid, 1))),
            kStatusUnknownObject);
  // The selector is right and the scope is not, which shows that the whole address is checked.
  PropertyAddress wrongScope{kProcessPid, fourCC("inpt"), kElementMain};
  EXPECT_NE(platform_.getPropertyData(object, wrongScope, {}, io, std::as_writable_bytes(std::span(&pid, 1))),
            kNoError);
}

TEST_F(PipewireTest, TapOnAPidCapturesItsToneAndNotAnotherProcesses) {
  auto wanted = play(tone1k_);
  auto other = play(tone2k5_);
  ObjectID object = awaitObject(wanted->pid());
  ASSERT_NE(object, kNoObject);
  ASSERT_NE(awaitObject(other->pid()), kNoObject);

  expectTapRecordsOnlyItsProcess(platform_, object);
}

TEST_F(PipewireTest, TapFollowsAPlaybackStreamOpenedAfterItStarted) {
  // This test process is the tapped one: its capture stream gives it a
  // process object, then it opens a playback stream while the tap runs.
  auto engine = platform_.makeInputEngine();
  auto error = engine->start();
  ASSERT_FALSE(error.has_value()) << *error;
  ObjectID self = awaitObject(getpid());
  ASSERT_NE(self, kNoObject);
  // Not a child of ours, which the tap would count as the tapped family's:
  // orphaned at once.
  Child other({"sh", "-c", "pw-play \"$0\" & exit", tone2k5_});
  TapRig rig(platform_, {self});
  std::this_thread::sleep_for(300ms);
  // Audio may be arriving already, but the tapped process plays nothing yet, so its tone must be
  // absent. This makes the later rise the work of the new stream.
  EXPECT_LT(tonePower(rig.capture.tail(24000), 1000, 48000), 1e-6);
  testing::Player player([](uint64_t n) { return 0.5f * std::sin(2 * std::numbers::pi * 1000 * double(n) / 48000); });
  ASSERT_TRUE(waitFor([&] { return tonePower(rig.capture.tail(24000), 1000, 48000) > 1e-3; }, 5s));
  // The wait above ends as soon as a part of the window holds the tone. After 600 ms the 500 ms
  // window lies fully behind that moment, so the comparison sees a steady signal.
  std::this_thread::sleep_for(600ms);
  auto x = rig.capture.tail(24000);
  EXPECT_TRUE(hasTone(x, 1000, 2500)) << tonePower(x, 1000, 48000) << " " << tonePower(x, 2500, 48000);
  engine->stop();
}

TEST_F(PipewireTest, GlobalTapRecordsTheDefaultSink) {
  auto player = play(tone1k_);
  ASSERT_NE(awaitObject(player->pid()), kNoObject);
  TapRig rig(platform_, {});
  expectTapHearsTheTone(rig);
}

TEST_F(PipewireTest, TapTimeStampsAreContiguousAndRecent) {
  auto player = play(tone1k_);
  ObjectID object = awaitObject(player->pid());
  ASSERT_NE(object, kNoObject);
  TapRig rig(platform_, {object});
  ASSERT_TRUE(waitFor([&] { return rig.capture.frames() > 2 * 48000; }, 5s));
  std::lock_guard lock(rig.capture.mutex);
  const auto& c = rig.capture.cycles;
  // Buffers of 0.1 s gathered from the graph's cycles.
  ASSERT_GT(c.size(), 12u);
  // The graph's delay may change while the links settle: steady state only.
  for (size_t i = c.size() / 2; i < c.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].flags, kTimeStampHostTimeValid);
    // The first frame of a cycle follows the last one's end (within 1 ms)...
    int64_t expected = int64_t(c[i - 1].hostTime) + int64_t(c[i - 1].frames) * 1'000'000'000 / 48000;
    if (kCyclesAllCaught) {
      EXPECT_NEAR(double(int64_t(c[i].hostTime) - expected), 0, 1e6);
    }
    // ...and was captured shortly before it reached us: within one cycle
    // plus scheduling slack, never in the future.
    int64_t age = int64_t(c[i].calledAt) - int64_t(c[i].hostTime);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, int64_t(c[i].frames) * 1'000'000'000 / 48000 + 30'000'000);
  }
}

TEST_F(PipewireTest, DestroyingTheDeviceRemovesOurNodeAndLinks) {
  auto player = play(tone1k_);
  ObjectID object = awaitObject(player->pid());
  ASSERT_NE(object, kNoObject);
  auto countOurs = [] {
    std::string out;
    // Asks the server through a separate program, so the count shows what others see and not what
    // the platform believes. The pattern is the prefix that createAggregateDevice gives its node
    // names.
    FILE* f = popen("pw-cli ls Node 2>/dev/null | grep -c qelo-audio-tap", "r");
    char buf[64] = {};
    if (f && fgets(buf, sizeof buf, f)) out = buf;
    if (f) pclose(f);
    return std::atoi(out.c_str());
  };
  {
    TapRig rig(platform_, {object});
    EXPECT_TRUE(waitFor([&] { return countOurs() == 1; }, 3s));
  }
  // The rig is gone at the end of the block above, but the server removes the node in its own
  // time, hence the wait.
  EXPECT_TRUE(waitFor([&] { return countOurs() == 0; }, 3s));
}

}  // namespace
}  // namespace qelo::platform::pipewire

namespace qelo::platform::pipewire {
namespace {

using namespace std::chrono_literals;

bool defaultSourceIs(const std::string& name) {
  std::string cmd = "pw-metadata 0 default.audio.source 2>/dev/null | grep -q '\"name\":\"" + name + "\"'";
  // The status of a pipeline is that of its last command, here grep, which gives 0 when the name
  // was found.
  return std::system(cmd.c_str()) == 0;
}

// Asks the session manager for another default source and waits until it took it.
void setDefaultSource(const std::string& name) {
  // Writes the configured source, which is a wish, while defaultSourceIs reads the one in effect.
  // Waiting for the second proves that the session manager acted on the first.
  std::string cmd = "pw-metadata 0 default.configured.audio.source '{ \"name\": \"" + name + "\" }' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return defaultSourceIs(name); }, 5s)) << name;
}

TEST_F(PipewireTest, InputEngineDeliversTheDefaultSourceAndNoticesItsChange) {
  // A player that is a source: what it plays is what the microphone hears.
  auto mic = std::make_unique<testing::Player>(
      [](uint64_t n) { return 0.5f * std::sin(2 * std::numbers::pi * 1000 * double(n) / 48000); }, "Audio/Source",
      "qelo-test-mic");
  setDefaultSource("qelo-test-mic");
  auto engine = platform_.makeInputEngine();
  AudioFormat format;
  ASSERT_TRUE(waitFor([&] { return (format = engine->inputFormat()).channels == 1; }, 5s));
  EXPECT_EQ(format.sampleRate, 48000);

  std::atomic<int> notices = 0;
  ObserverToken token = platform_.addConfigurationChangeObserver(engine, [&] { ++notices; });
  auto otherEngine = platform_.makeInputEngine();
  std::atomic<int> otherNotices = 0;
  ObserverToken otherToken = platform_.addConfigurationChangeObserver(otherEngine, [&] { ++otherNotices; });

  MicCapture c;
  installCollector(*engine, c, format);
  ASSERT_FALSE(engine->start().has_value());
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard l(c.mutex);
        return c.samples.size() > 48000;
      },
      5s));
  {
    std::lock_guard lock(c.mutex);
    std::vector<float> tail(c.samples.end() - 24000, c.samples.end());
    EXPECT_GT(tonePower(tail, 1000, 48000), 1e-3);
    EXPECT_EQ(c.format, format);
    // Buffers of about the size asked for, stamped contiguously. The engine
    // gathers whole graph cycles, and a loaded graph runs 2048-frame cycles
    // (seen: 3 x 2048 = 6144), so "about" is within one such cycle.
    for (size_t i = 1; kCyclesAllCaught && i < c.stamps.size(); ++i) {
      EXPECT_NEAR(c.stamps[i].second, 4800, 2048);
      int64_t expected = int64_t(c.stamps[i - 1].first) + int64_t(c.stamps[i - 1].second) * 1'000'000'000 / 48000;
      EXPECT_NEAR(double(int64_t(c.stamps[i].first) - expected), 0, 1e6);
    }
    int64_t age = int64_t(monotonicNanoseconds()) - int64_t(c.stamps.back().first);
    EXPECT_GT(age, 0);
    EXPECT_LT(age, 400'000'000);
  }
  EXPECT_EQ(notices.load(), 0);

  // The source goes away: the session manager falls back to the session's
  // own source, and the engine's input has changed.
  mic.reset();
  EXPECT_TRUE(waitFor([&] { return notices.load() > 0; }, 5s));
  EXPECT_TRUE(defaultSourceIs("qelo-test-source"));
  EXPECT_EQ(otherNotices.load(), 0);  // not started: watches nothing
  engine->stop();
  size_t after = 0;
  {
    std::lock_guard lock(c.mutex);
    after = c.samples.size();
  }
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(c.mutex);
    EXPECT_EQ(c.samples.size(), after);  // nothing arrives after stop
  }
  platform_.removeConfigurationChangeObserver(token);
  platform_.removeConfigurationChangeObserver(otherToken);
  std::system("pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-test-source\" }' >/dev/null");
}

// A daemon of its own, so that killing it leaves the shared session alone.
class PrivateDaemonTest : public PipewireTest {
 protected:
  void SetUp() override {
    PipewireTest::SetUp();
    // The skip in the base class returns from its own SetUp alone. Without this check a daemon
    // would be started in a test that is not going to run.
    if (IsSkipped()) return;
    remote_ = "qelo-test-daemon-" + std::to_string(getpid());
    startDaemon();
  }
  void startDaemon() {
    // The daemon takes the name of its socket from this variable. It is set just around the start,
    // so the child inherits it and programs started later do not.
    setenv("PIPEWIRE_CORE", remote_.c_str(), 1);
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"});
    unsetenv("PIPEWIRE_CORE");
    std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + remote_;
    // The daemon can be reached once its socket exists. Returning earlier would make the first
    // connection a matter of luck.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }, 5s));
  }
  std::string remote_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(PrivateDaemonTest, LosingTheDaemonKillsTheDeviceAndALaterCallReconnects) {
  auto owned = makePlatform(Options{remote_});
  Platform& p = *owned;
  expectDeviceDiesWithTheServer(
      p, [&] { daemon_->kill(SIGKILL); }, [&] { startDaemon(); });
}

TEST(PipewireNoDaemon, EveryCallFailsQuickly) {
  auto start = std::chrono::steady_clock::now();
  auto owned = makePlatform(Options{"qelo-no-such-daemon"});
  Platform& p = *owned;
  // The kernel keeps 15 characters of the name.
  expectEveryCallFailsQuicklyWithoutServer(p, "qelo_audio_pipe", start);
}

}  // namespace
}  // namespace qelo::platform::pipewire
