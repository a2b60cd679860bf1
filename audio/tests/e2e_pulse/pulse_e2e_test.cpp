// SPDX-License-Identifier: MIT
// The real binary on a PulseAudio server: the private one of
// scripts/pulse-session.sh, with no PipeWire daemon reachable.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "audio/tests/support/child.h"
#include "audio/tests/support/recording.h"
#include "audio/tests/support/sound_server_test.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::e2e {
namespace {

using namespace qelo::testing;

class PulseTest : public SoundServerTest {
 protected:
  PulseTest() : SoundServerTest(SoundServer::pulse, "qelo-pulse-e2e", 20) {}
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped()) return;
    tone600_ = writeTone(dir_ / "600.wav", 600, 20);
  }

  // A player on a sink of the server, as a call application's PulseAudio
  // client plays.
  static std::unique_ptr<Child> play(const std::string& file, const std::string& sink = "qelo-test-sink") {
    return std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=" + sink, file});
  }
  // What the microphone hears: played into the sink whose monitor the
  // session's microphone remaps.
  static std::unique_ptr<Child> speak(const std::string& file) { return play(file, "qelo-mic-feed"); }

  std::string tone600_;
};

TEST_F(PulseTest, TheServerIsChosenAndARecorderIsListedByItsPid) {
  Child recorder({"parecord", "--device=qelo-test-source", (dir_ / "rec.wav").string()});
  AudioProcess p;
  Stream s;
  auto permissions = command(p, s, {{"id", 1}, {"cmd", "permissions"}});
  ASSERT_TRUE(permissions);
  EXPECT_EQ((*permissions)["systemAudio"], "granted");

  json listed;
  int id = 10;
  const json entry = listedEntry(p, s, recorder.pid(), id, &listed);
  ASSERT_FALSE(entry.is_null()) << p.stderrSoFar();
  // parecord is a link to pacat: the name is the executable's.
  EXPECT_EQ(entry.value("name", ""),
            std::filesystem::read_symlink("/proc/" + std::to_string(recorder.pid()) + "/exe").filename().string());
  EXPECT_TRUE(entry["bundleId"].is_null());
  for (const auto& e : listed) EXPECT_NE(e.value("pid", 0), p.pid()) << listed.dump();
  EXPECT_NE(p.stderrSoFar().find("qelo-audio: audio server: PulseAudio ("), std::string::npos) << p.stderrSoFar();

  // The sources "mic" can name: the session's microphone (a remap, not a
  // monitor) is the default; a sink's monitor is only that.
  auto sources = command(p, s, {{"id", 2}, {"cmd", "sources"}});
  ASSERT_TRUE(sources);
  json mic, monitor;
  for (const auto& e : (*sources)["sources"]) {
    if (e["name"] == "qelo-test-source") mic = e;
    if (e["name"] == "qelo-test-sink.monitor") monitor = e;
  }
  EXPECT_EQ(mic, (json{{"default", true}, {"kind", "microphone"}, {"name", "qelo-test-source"}})) << sources->dump();
  EXPECT_EQ(monitor, (json{{"default", false}, {"kind", "monitor"}, {"name", "qelo-test-sink.monitor"}}))
      << sources->dump();
}

TEST_F(PulseTest, APlayerOnlyIsNoRecorder) {
  auto player = play(tone1k_);
  Child monitorRecorder({"parecord", "--device=qelo-test-sink.monitor", (dir_ / "rec.wav").string()});
  AudioProcess p;
  Stream s;
  // Give the server time to know both; neither records a microphone.
  ASSERT_TRUE(waitFor([&] { return shell("pactl list short source-outputs | grep -q ."); }, 5s));
  ASSERT_TRUE(waitFor([&] { return shell("pactl list short sink-inputs | grep -q ."); }, 5s));
  auto reply = command(p, s, {{"id", 1}, {"cmd", "processes"}});
  ASSERT_TRUE(reply);
  for (const auto& e : (*reply)["processes"]) {
    EXPECT_NE(e.value("pid", 0), player->pid());
    EXPECT_NE(e.value("pid", 0), monitorRecorder.pid());
  }
}

// The call's process named directly, through its parent shell, or running in
// a pid namespace of its own, whichever way it reaches the server (libpulse,
// ALSA's pulse plugin, GStreamer's pulse sink), and connected before or after
// qelo-audio: its tone is on `them`, another's is not, and the microphone is
// on `me`.
TEST_F(PulseTest, PidsCaptureTheNamedProcessFamilyOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool connectsAfterUs = false;  // qelo-audio met the server before the call did
  };
  const std::string playCall = "paplay --device=qelo-test-sink \"$0\"";
  for (const Case& c : {
           Case{"the player itself", {"paplay", "--device=qelo-test-sink", tone1k_}},
           Case{"the player's parent shell", {"sh", "-c", playCall + " & wait", tone1k_}},
           Case{"a player in its own pid namespace",
                {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", playCall, tone1k_}},
           Case{"a player that connects after qelo-audio", {"paplay", "--device=qelo-test-sink", tone1k_}, true},
           // Raw samples: the WAV header passes as a few samples of noise.
           Case{"pacat playing raw samples",
                {"pacat", "--playback", "--device=qelo-test-sink", "--raw", "--format=s16le", "--rate=48000",
                 "--channels=1", tone1k_}},
           Case{"aplay through ALSA's pulse plugin", {"aplay", "-q", "-D", "pulse", tone1k_}},
           // Live, as a call's audio is: played as the graph takes it, not as
           // fast as the sink accepts.
           Case{"GStreamer's pulse sink",
                {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "freq=1000", "!", "audioconvert", "!",
                 "pulsesink", "device=qelo-test-sink"}},
       }) {
    SCOPED_TRACE(c.name);
    auto mic = speak(tone600_);
    auto other = play(tone2k5_);
    AudioProcess p;
    Stream s;
    if (c.connectsAfterUs) {
      ASSERT_TRUE(command(p, s, {{"id", 0}, {"cmd", "processes"}}));
    }
    Child call(c.command);
    ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    // A client on a loaded machine may take a while to play: until the call's
    // tone shows, the recording goes on, up to 5 s.
    collectFor(p, s, 1500ms);
    for (int i = 0; i < 14 && !carries(Stream::tail(s.them, 0.5), 1000, 2500); ++i) collectFor(p, s, 250ms);
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    expectWellFramed(s);
    auto them = Stream::tail(s.them, 0.5);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500) << p.stderrSoFar();
    EXPECT_LT(power(them, 600), 1e-6);
    auto me = Stream::tail(s.me, 0.5);
    EXPECT_TRUE(carries(me, 600, 1000)) << power(me, 600) << " " << power(me, 1000);
  }
}

// The call opens another playback stream mid-call, from a child started
// after the recording began: the tap follows it.
TEST_F(PulseTest, ALaterChildIsCaptured) {
  Child call({"sh", "-c",
              "paplay --device=qelo-test-sink \"$0\" & sleep 2; paplay --device=qelo-test-sink \"$1\" & wait", tone1k_,
              tone2k5_});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  auto before = Stream::tail(s.them, 0.5);
  EXPECT_GT(power(before, 1000), 1e-3);
  EXPECT_LT(power(before, 2500), 1e-6);
  ASSERT_TRUE(
      waitFor([&] { return shell("pgrep -f '^paplay --device=qelo-test-sink " + tone2k5_ + "$' >/dev/null"); }, 5s));
  collectFor(p, s, 1500ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto after = Stream::tail(s.them, 0.5);
  EXPECT_GT(power(after, 1000), 1e-3) << p.stderrSoFar();
  EXPECT_GT(power(after, 2500), 1e-3) << p.stderrSoFar();
}

TEST_F(PulseTest, GlobalCaptureRecordsPlayersOnEverySink) {
  auto first = play(tone1k_);
  auto second = play(tone2k5_, "qelo-test-sink2");
  AudioProcess p;
  Stream s;
  ASSERT_TRUE(waitFor([&] { return shell("[ $(pactl list short sink-inputs | wc -l) -ge 2 ]"); }, 5s));
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}))
      << p.stderrSoFar();
  collectFor(p, s, 1500ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto them = Stream::tail(s.them, 0.5);
  EXPECT_GT(power(them, 1000), 1e-3) << p.stderrSoFar();
  EXPECT_GT(power(them, 2500), 1e-3) << p.stderrSoFar();
}

// What a command prints, or nothing when it fails.
std::string outputOf(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (pclose(f) != 0) out.clear();
  }
  return out;
}

// The index of the sink input a process plays, or -1.
int64_t sinkInputOf(pid_t pid) {
  const json inputs = json::parse(outputOf("pactl -f json list sink-inputs"), nullptr, false);
  if (!inputs.is_array()) return -1;
  for (const auto& in : inputs)
    if (in["properties"].value("application.process.id", "") == std::to_string(pid)) return in.value("index", -1);
  return -1;
}

// The lines of a recording's log that tell of lost or misplaced audio.
std::string lossLines(const std::string& err) {
  std::string found;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    for (const char* loss : {"too late", "session losses", "after their place", "lost"})
      if (line.find(loss) != std::string::npos) {
        found += line + "\n";
        break;
      }
  return found;
}

// The call closes its stream and opens a new one on the same connection, as
// on a switch of speakers: the new sink input is the call's too, and its tone
// goes on on `them` without a loss or an end.
TEST_F(PulseTest, AStreamTheCallReopensIsCaptured) {
  auto other = play(tone2k5_);
  Child call({QELO_REOPENING_PLAYER, "1000", "qelo-test-sink"});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  int64_t input = -1;
  ASSERT_TRUE(waitFor([&] { return (input = sinkInputOf(call.pid())) >= 0; }, 5s));
  collectFor(p, s, 800ms);
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE("reopened " + std::to_string(reopen + 1) + " times");
    ASSERT_EQ(::kill(call.pid(), SIGUSR2), 0);
    const int64_t before = input;
    ASSERT_TRUE(waitFor([&] { return (input = sinkInputOf(call.pid())) >= 0 && input != before; }, 5s));
    // Past the hold-back of the mix and the session's quarter of a second.
    collectFor(p, s, 1000ms);
    auto them = Stream::tail(s.them, 0.5);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500) << p.stderrSoFar();
  }
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  for (const auto& m : s.messages) EXPECT_FALSE(m.value.contains("event")) << m.value.dump();
  EXPECT_EQ(lossLines(p.stderrSoFar()), "") << p.stderrSoFar();
}

// A recording goes on through what a desktop does mid-call: the call's
// stream moved to other speakers keeps its tone on `them`, a new default
// microphone takes over `me`; neither loses audio nor ends the session.
TEST_F(PulseTest, ACallMovedOrANewDefaultMicrophoneRecordsOn) {
  // A second microphone that hears what plays on the second sink.
  const std::string module = outputOf(
      "pactl load-module module-remap-source source_name=qelo-test-source2 master=qelo-test-sink2.monitor "
      "channels=1 channel_map=mono master_channel_map=front-left");
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::string module;
    ~Restore() {
      shell("pactl set-default-source qelo-test-source");
      shell("pactl unload-module " + module);
    }
  } restore{module};
  struct Case {
    const char* name;
    std::function<bool(pid_t call)> change;
    double meTone;  // what `me` carries after the change
  };
  for (const Case& c : {
           Case{"the call moved to the second sink",
                [](pid_t call) {
                  int64_t index = -1;
                  return waitFor([&] { return (index = sinkInputOf(call)) >= 0; }, 5s) &&
                         shell("pactl move-sink-input " + std::to_string(index) + " qelo-test-sink2");
                },
                600},
           Case{"the default source changed", [](pid_t) { return shell("pactl set-default-source qelo-test-source2"); },
                2500},
       }) {
    SCOPED_TRACE(c.name);
    auto mic = speak(tone600_);
    auto other = play(tone2k5_, "qelo-test-sink2");
    auto call = play(tone1k_);
    AudioProcess p;
    Stream s;
    ASSERT_EQ(startOn(p, s, {call->pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 1000ms);
    ASSERT_TRUE(c.change(call->pid()));
    collectFor(p, s, 1500ms);
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}})) << p.stderrSoFar();
    expectWellFramed(s);
    for (const auto& m : s.messages) EXPECT_FALSE(m.value.contains("event")) << m.value.dump();
    auto them = Stream::tail(s.them, 0.5);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500) << p.stderrSoFar();
    auto me = Stream::tail(s.me, 0.5);
    const double before = c.meTone == 600 ? 2500 : 600;
    EXPECT_TRUE(carries(me, c.meTone, before)) << power(me, c.meTone) << " " << power(me, before) << p.stderrSoFar();
    EXPECT_EQ(lossLines(p.stderrSoFar()), "") << p.stderrSoFar();
    shell("pactl set-default-source qelo-test-source");
  }
}

// The call plays noise on the default sink, and the microphone is that
// sink's monitor, named to qelo-audio: it hears the call when the sink plays
// it, so the two channels carry the noise at the same place. (A remap of a
// monitor cannot stand in for the microphone here: the server reports its
// latency as zero while the sink's latency runs ahead of it, so its own
// stamps are off by up to one block of the sink.)
TEST_F(PulseTest, OneSoundOnTheCallAndTheMicrophoneLinesUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing measurement; meaningless under a sanitizer";
#endif
  const std::string noise = writeNoise(dir_ / "noise.wav", 30);
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global tap" : "pid tap");
    auto player = play(noise);
    AudioProcess p;
    Stream s;
    const json pids = global ? json::array() : json{player->pid()};
    ASSERT_EQ(startOn(p, s, pids, 1, {{"mic", "qelo-test-sink.monitor"}}), (json{{"id", 1}, {"ok", true}}))
        << p.stderrSoFar();
    collectFor(p, s, 2000ms);
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    ASSERT_TRUE(s.faults.empty()) << s.faults.front();
    const Lag lag = bestLag(s.me, s.them, 800);  // ±50 ms
    std::printf("%s: them lags me by %d samples (%.3f ms), correlation %.3f\n", global ? "global" : "pid", lag.samples,
                lag.samples / 16.0, lag.correlation);
    // 1.0, or 0.84 where the channels sit one 48 kHz frame apart (a third
    // of a sample here); far from the noise, it is near 0.
    EXPECT_GT(lag.correlation, 0.5) << p.stderrSoFar();
    // Measured within 3 samples; 8 (0.5 ms) leaves room for a busy machine
    // and still fails stamps that leave out the sink's latency (12 to 30
    // samples apart, measured).
    EXPECT_LE(std::abs(lag.samples), 8) << p.stderrSoFar();
  }
}

// A server of its own, killed mid-session.
TEST_F(PulseTest, AServerThatGoesAwayEndsTheSessionAfterItsLastAudio) {
  const auto session = dir_ / "server";
  const std::string script = QELO_PULSE_SESSION_SCRIPT;
  ASSERT_TRUE(shell(script + " start " + session.string() + " >/dev/null"));
  const std::string server = "unix:" + (session / "runtime/pulse/native").string();
  std::ifstream pidFile(session / "pid");
  pid_t daemon = 0;
  pidFile >> daemon;
  ASSERT_GT(daemon, 0);
  ProcessOptions options;
  options.env["PULSE_SERVER"] = server;
  AudioProcess p(options);
  Stream s;
  Child player({"env", "PULSE_SERVER=" + server, "paplay", "--device=qelo-test-sink", tone1k_});
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}))
      << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  EXPECT_GT(s.them.size(), 0u);
  ::kill(daemon, SIGKILL);
  auto ended = readUntil(
      p, s, [](const json& j) { return j.contains("event"); }, 5s);
  shell(script + " stop " + session.string());
  ASSERT_EQ(ended, (json{{"event", "ended"}, {"reason", "device-lost"}})) << p.stderrSoFar();
  const size_t atEnd = s.me.size();
  // The audio up to the loss came before the event.
  std::string profile;
  for (size_t i = 0; i + 1600 <= s.them.size(); i += 1600)
    profile += std::to_string(*std::max_element(s.them.begin() + i, s.them.begin() + i + 1600)) + " ";
  EXPECT_GT(power(Stream::tail(s.them, 0.3), 1000), 1e-3) << profile << p.stderrSoFar();
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  auto permissions = command(p, s, {{"id", 3}, {"cmd", "permissions"}});
  ASSERT_TRUE(permissions);
  EXPECT_EQ((*permissions)["ok"], true);
  EXPECT_EQ(s.me.size(), atEnd);
  expectWellFramed(s);
}

}  // namespace
}  // namespace qelo::e2e
