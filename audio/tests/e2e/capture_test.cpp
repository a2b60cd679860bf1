// SPDX-License-Identifier: MIT
// The real binary recording in the private PipeWire session.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(E2eTest, MicOnlyRecordsTheMicrophoneAndSilenceForTheCall) {
  auto mic = microphone(tone1k_);
  auto call = play(tone2k5_);  // playing, but a microphone-only session taps nothing
  AudioProcess p;
  Stream s;

  const auto sentStart = Clock::now();
  auto started = command(p, s, {{"id", 1}, {"cmd", "start"}, {"micOnly", true}, {"pids", {call->pid()}}});
  const auto startReplied = Clock::now();
  ASSERT_EQ(started, (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 1500ms);
  const auto sentStop = Clock::now();
  auto stopped = command(p, s, {{"id", 2}, {"cmd", "stop"}});
  const auto stopReplied = Clock::now();
  ASSERT_EQ(stopped, (json{{"id", 2}, {"ok", true}}));
  // Nothing of the session follows the reply to "stop".
  const size_t total = s.me.size();
  // The daemon does not restrict this client: it may record what others play.
  ASSERT_EQ(command(p, s, {{"id", 3}, {"cmd", "permissions"}}).value_or(json{})["systemAudio"], "granted");
  EXPECT_EQ(s.me.size(), total);

  expectWellFramed(s);
  EXPECT_GE(s.audioPairs, 5u);
  EXPECT_TRUE(std::all_of(s.them.begin(), s.them.end(), [](int16_t v) { return v == 0; }));
  auto me = Stream::tail(s.me, 0.5);
  EXPECT_TRUE(carries(me, 1000, 2500)) << power(me, 1000) << " " << power(me, 2500);
  // The streams cover the session from its start to its stop: the session's
  // time origin lies between sending "start" and its reply, its end between
  // sending "stop" and its reply.
  EXPECT_GE(double(total), seconds(sentStop - startReplied) * kRate - 1);
  EXPECT_LE(double(total), seconds(stopReplied - sentStart) * kRate + 1);
  // A microphone-only session never counts as a system-audio grant.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(p.stateDir()) / "system-audio-granted"));
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");  // a clean recording has nothing to report
}

// The user picks another microphone mid-call: the session goes on with it.
TEST_F(E2eTest, AChangeOfTheDefaultSourceRestartsTheMicrophoneAndItGoesOn) {
  // The session's own source hears a 1 kHz player; the newly chosen one plays 2.5 kHz.
  Child feed({"pw-play", "-P", "{ node.name=qelo-e2e-feed }", tone1k_});
  ASSERT_TRUE(feedTestSource("qelo-e2e-feed"));
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"micOnly", true}}), (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 1000ms);
  auto before = Stream::tail(s.me, 0.5);
  EXPECT_TRUE(carries(before, 1000, 2500)) << power(before, 1000) << " " << power(before, 2500);
  const size_t switchedAt = s.me.size();

  // Chosen once, as a user does, and then watched only through the links: a
  // client reading the defaults just as the session manager names the new
  // one hides that change from every client bound before (us), so a wait
  // that polls them makes the very race a desktop rarely runs into.
  Child chosen({"pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-e2e-mic }", "--channels", "1", tone2k5_});
  micChanged_ = true;
  ASSERT_TRUE(waitFor([] { return shell("pw-cli ls Node | grep -q 'node.name = \"qelo-e2e-mic\"'"); }, 5s));
  ASSERT_TRUE(
      shell("pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-e2e-mic\" }' Spa:String:JSON "
            ">/dev/null"));
  // Recording on until the microphone is linked to the new source, however
  // long a busy machine takes; then a second of it.
  const auto deadline = Clock::now() + 10s;
  bool linked = false;
  while (!linked && Clock::now() < deadline) {
    collectFor(p, s, 200ms);
    linked = shell("pw-link -l | grep -A1 '^qelo-e2e-mic:capture_MONO$' | grep -q '|-> qelo-audio-microphone:'");
  }
  EXPECT_TRUE(linked) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  EXPECT_NE(p.stderrSoFar().find("microphone: input configuration changed, restarting"), std::string::npos)
      << p.stderrSoFar();
  for (const auto& m : s.messages) EXPECT_FALSE(m.value.contains("event")) << m.value.dump();
  auto after = Stream::tail(s.me, 0.5);
  EXPECT_TRUE(carries(after, 2500, 1000)) << power(after, 2500) << " " << power(after, 1000);
  // The restart leaves at most a short silence.
  size_t longestSilence = 0;
  for (size_t i = switchedAt, run = 0; i < s.me.size(); ++i) {
    run = s.me[i] == 0 ? run + 1 : 0;
    longestSilence = std::max(longestSilence, run);
  }
  EXPECT_LT(double(longestSilence) / kRate, 0.3);
}

// The microphone in use is unplugged and another source takes over as the
// default: the session records on from that one instead of ending.
TEST_F(E2eTest, AMicrophoneThatGoesAwayIsReplacedByTheNextDefaultSource) {
  // The session starts on a 1 kHz microphone; the one chosen before it, which
  // the session manager goes back to once the newer choice is gone, hears
  // 2.5 kHz. (Were the fallback a dummy nobody chose, the session would end.)
  Child other({"pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-e2e-mic2 }", "--channels", "1", tone2k5_});
  micChanged_ = true;
  ASSERT_TRUE(waitFor([] { return shell("pw-cli ls Node | grep -q 'node.name = \"qelo-e2e-mic2\"'"); }, 5s));
  ASSERT_TRUE(setDefaultSource("qelo-e2e-mic2"));
  // The unplugged microphone: a source the session manager keeps after we
  // exit, so removed here whatever the test's outcome.
  struct Unplug {
    ~Unplug() { shell("pw-cli destroy qelo-e2e-mic >/dev/null 2>&1"); }
  } unplug;
  ASSERT_TRUE(shell(
      "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-e2e-mic "
      "media.class=Audio/Source/Virtual object.linger=true audio.position=[MONO] audio.rate=48000 }' >/dev/null"));
  ASSERT_TRUE(waitFor([] { return shell("pw-cli ls Node | grep -q 'node.name = \"qelo-e2e-mic\"'"); }, 5s));
  ASSERT_TRUE(setDefaultSource("qelo-e2e-mic"));
  Child feed({"pw-play", "-P", "{ node.name=qelo-e2e-feed }", tone1k_});
  ASSERT_TRUE(waitFor([] { return shell("pw-link qelo-e2e-feed:output_FL qelo-e2e-mic:input_MONO 2>/dev/null"); }, 5s));
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {feed.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  auto before = Stream::tail(s.me, 0.5);
  EXPECT_TRUE(carries(before, 1000, 2500)) << power(before, 1000) << " " << power(before, 2500);

  // A desktop's volume applet that reads the defaults all the time: while a
  // client's binding of them is pending, PipeWire 1.x passes a change of
  // them on to none of the clients bound before (the session manager's new
  // default went unseen, and the microphone looked for the old one until it
  // gave up).
  Child applet({"sh", "-c", "while :; do pw-metadata 0 default.audio.source >/dev/null 2>&1; done"});
  ASSERT_TRUE(shell("pw-cli destroy qelo-e2e-mic >/dev/null"));
  ASSERT_TRUE(waitFor([] { return defaultSourceIs("qelo-e2e-mic2"); }, 5s));
  // Recording on until the microphone is linked to the new default, however
  // long a busy machine takes; then a second of it.
  const auto deadline = Clock::now() + 10s;
  bool linked = false;
  while (!linked && Clock::now() < deadline) {
    collectFor(p, s, 200ms);
    linked = shell("pw-link -l | grep -A1 '^qelo-e2e-mic2:capture_MONO$' | grep -q '|-> qelo-audio-microphone:'");
  }
  applet.kill();
  EXPECT_TRUE(linked) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}})) << p.stderrSoFar();
  expectWellFramed(s);
  for (const auto& m : s.messages) EXPECT_FALSE(m.value.contains("event")) << m.value.dump();
  auto after = Stream::tail(s.me, 0.5);
  EXPECT_TRUE(carries(after, 2500, 1000)) << power(after, 2500) << " " << power(after, 1000) << "\n" << p.stderrSoFar();
}

// The call's process named directly, or its parent named (a launcher whose
// child plays): the call's tone is on `them`, another process's is not.
TEST_F(E2eTest, PidsCaptureTheNamedProcessFamilyOnly) {
  struct Case {
    const char* name;
    bool throughParent;
  };
  for (const Case& c : {Case{"the player itself", false}, Case{"the player's parent shell", true}}) {
    SCOPED_TRACE(c.name);
    auto other = play(tone2k5_);
    auto call = c.throughParent
                    ? std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "pw-play \"$0\" & wait", tone1k_})
                    : play(tone1k_);
    AudioProcess p;
    Stream s;
    auto started = startOn(p, s, {call->pid()}, 1);
    ASSERT_EQ(started, (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 1500ms);
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    expectWellFramed(s);
    auto them = Stream::tail(s.them, 0.5);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
    // The default source of the session is silent.
    auto me = Stream::tail(s.me, 0.5);
    EXPECT_LT(power(me, 1000), 1e-6);
  }
}

// The call application opens another playback stream mid-call (a ringtone,
// a second participant's stream): the tap records it too.
TEST_F(E2eTest, APlaybackStreamTheNamedProcessOpensLaterIsCaptured) {
  Child call({QELO_LATE_PLAYER, "1000", "2500"});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  auto before = Stream::tail(s.them, 0.5);
  EXPECT_GT(power(before, 1000), 1e-3);
  EXPECT_LT(power(before, 2500), 1e-6);

  ASSERT_EQ(::kill(call.pid(), SIGUSR1), 0);
  collectFor(p, s, 1500ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto after = Stream::tail(s.them, 0.5);
  EXPECT_GT(power(after, 1000), 1e-3);
  EXPECT_GT(power(after, 2500), 1e-3);
}

// The call's only stream ends mid-call: its last cycles are recorded too,
// although nothing links into the tap any more and the graph stops running it.
TEST_F(E2eTest, TheLastAudioOfAStreamThatEndsMidCallIsRecorded) {
  // 1 kHz, then 0.2 s of 2.5 kHz at its end.
  const std::string ending = writeWav(dir_ / "ending.wav", 1.2, [](uint32_t i) {
    return int16_t(16000 * std::sin(2 * std::numbers::pi * (i < 48000 ? 1000 : 2500) * i / 48000));
  });
  Child shell({"sh", "-c", "pw-play '" + ending + "'; sleep 30"});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {shell.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  ASSERT_TRUE(waitFor([&] { return !descendantNamed(shell.pid(), "pw-cat").has_value(); }, 5s));
  collectFor(p, s, 300ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  std::vector<float> them(s.them.begin(), s.them.end());
  for (float& v : them) v /= 32768;
  const auto last = std::find_if(them.rbegin(), them.rend(), [](float v) { return std::abs(v) > 0.1f; });
  ASSERT_NE(last, them.rend()) << "the call is not in them";
  // 10 ms blocks back from the last sound, as long as they are the end's tone.
  const size_t block = kRate / 100;
  size_t end = size_t(them.rend() - last), ending2k5 = 0;
  for (; end >= block; end -= block, ++ending2k5) {
    const std::vector<float> b(them.begin() + std::ptrdiff_t(end - block), them.begin() + std::ptrdiff_t(end));
    if (!carries(b, 2500, 1000)) break;
  }
  EXPECT_GE(ending2k5, 19u) << "of the stream's last 200 ms, " << ending2k5 * 10 << " ms are in them";
}

TEST_F(E2eTest, GlobalCaptureRecordsPlaybackAndLeavesTheGrantMarker) {
  // A state directory that does not exist yet, two levels deep.
  const auto state = dir_ / "state" / "qelo-audio";
  const auto marker = state / "system-audio-granted";
  ProcessOptions options;
  options.env["QELO_AUDIO_STATE_DIR"] = state.string();
  AudioProcess p(options);
  Stream s;
  auto before = command(p, s, {{"id", 1}, {"cmd", "permissions"}});
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["systemAudio"], "granted");  // the daemon's access control answers
  EXPECT_EQ((*before)["microphone"], "granted");

  auto player = play(tone1k_);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 2}, {"ok", true}}));
  collectFor(p, s, 1500ms);
  ASSERT_EQ(command(p, s, {{"id", 3}, {"cmd", "stop"}}), (json{{"id", 3}, {"ok", true}}));
  expectWellFramed(s);
  auto them = Stream::tail(s.them, 0.5);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);

  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  auto after = command(p, s, {{"id", 4}, {"cmd", "permissions"}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["systemAudio"], "granted");
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
}

// A player the tap links before the session manager has linked it to a
// device runs on another driver until then; when it is linked, the graph
// moves streams between drivers and their timelines jump (the tap's, the
// microphone's, or both). That is no loss: the recording carries the tone and
// reports none.
TEST_F(E2eTest, StreamsMovedToAnotherDriverMidCallReportNoLoss) {
  Child player({"pw-play", "-P", "{ node.autoconnect=false node.name=qelo-e2e-unlinked }", tone1k_});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 700ms);
  // The tone is mono: its one port goes to both of the sink's.
  ASSERT_TRUE(waitFor(
      [] { return shell("pw-link qelo-e2e-unlinked:output_MONO qelo-test-sink:playback_FL 2>/dev/null"); }, 5s));
  ASSERT_TRUE(shell("pw-link qelo-e2e-unlinked:output_MONO qelo-test-sink:playback_FR"));
  collectFor(p, s, 1000ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto them = Stream::tail(s.them, 0.5);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500) << "\n" << p.stderrSoFar();
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
}

// A new quantum stops the graph's driver for a moment while its position
// moves on (by 85 ms, seen on PipeWire 1.4): no cycle ran, so no cycle was
// missed, and none is reported as missed.
TEST_F(E2eTest, AQuantumChangeMidCallReportsNoLoss) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // At 5 ms cycles the slowed callbacks now and then miss one for real (seen
  // under TSan: 5 ms, logged as lost), which measures the sanitizer.
  GTEST_SKIP() << "loss measurement at a 256-frame quantum; meaningless under a sanitizer";
#endif
  struct Reset {
    ~Reset() { shell("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null"); }
  } reset;
  ASSERT_TRUE(shell("pw-metadata -n settings 0 clock.force-quantum 256 >/dev/null"));
  auto player = play(tone1k_);
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", {player->pid()}}}), (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 700ms);
  ASSERT_TRUE(shell("pw-metadata -n settings 0 clock.force-quantum 2048 >/dev/null"));
  collectFor(p, s, 1000ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto them = Stream::tail(s.them, 0.5);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  const std::string err = p.stderrSoFar();
  EXPECT_EQ(err.find("ms of audio lost"), std::string::npos) << err;
}

// A recorder that does not run for a moment (stopped here; on a desktop, a
// machine too busy to schedule it) misses graph cycles: it says how much
// audio it lost, by the graph's own count, and records on.
TEST_F(E2eTest, AStalledRecorderReportsTheAudioItMissed) {
  auto player = play(tone1k_);
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 700ms);
  ASSERT_EQ(::kill(p.pid(), SIGSTOP), 0);
  // Longer than the stream's buffers hold at any quantum the graph runs.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
  collectFor(p, s, 1000ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto them = Stream::tail(s.them, 0.5);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  const std::string err = p.stderrSoFar();
  EXPECT_NE(err.find(" ms of audio lost, the graph ran cycles this stream missed"), std::string::npos) << err;
}

TEST_F(E2eTest, ProcessesListsARecorderButNeverItself) {
  Child recorder({"pw-record", (dir_ / "rec.wav").string()});
  const std::string recorderName =
      std::filesystem::read_symlink("/proc/" + std::to_string(recorder.pid()) + "/exe").filename().string();
  AudioProcess p;
  Stream s;
  // While qelo-audio itself records the microphone, it is a process with
  // audio input too.
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"micOnly", true}}), (json{{"id", 1}, {"ok", true}}));

  json listed;
  int id = 10;
  const json entry = listedEntry(p, s, recorder.pid(), id, &listed);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(
      entry,
      (json{{"bundleId", nullptr}, {"name", recorderName}, {"pid", recorder.pid()}, {"windowTitles", json::array()}}));
  for (const auto& e : listed) EXPECT_NE(e.value("pid", 0), p.pid()) << listed.dump();

  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
}

TEST_F(E2eTest, StartOnAProcessWithoutAudioFailsAndTheProgramGoesOn) {
  Child silent({"sleep", "30"});
  AudioProcess p;
  Stream s;
  EXPECT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", {silent.pid()}}}),
            (json{{"error", "process-not-found"}, {"id", 1}, {"ok", false}}));
  auto permissions = command(p, s, {{"id", 2}, {"cmd", "permissions"}});
  ASSERT_TRUE(permissions);
  EXPECT_EQ((*permissions)["ok"], true);
  // No half-started session is left behind: the next "start" is not refused.
  EXPECT_EQ(command(p, s, {{"id", 3}, {"cmd", "start"}, {"micOnly", true}}), (json{{"id", 3}, {"ok", true}}));
  EXPECT_EQ(command(p, s, {{"id", 4}, {"cmd", "stop"}}), (json{{"id", 4}, {"ok", true}}));
  expectWellFramed(s);
  p.closeStdin();
  EXPECT_EQ(p.waitExit(), qelo::testing::ExitStatus::exitedWith(0));
}

}  // namespace
}  // namespace qelo::e2e
