// SPDX-License-Identifier: MIT
// The clients real call applications are built on: PulseAudio clients through
// the pulse server, ALSA clients, processes in pid namespaces of their own
// and sandboxes laid out as the desktop's application sandboxing lays them
// out; streams that close, reopen and start late; a qelo-audio that was
// started long before the call.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "audio/tests/e2e/e2e_support.h"

#ifndef QELO_JACK_PLAYER
#define QELO_JACK_PLAYER ""  // not built: no JACK headers (scripts/setup.sh)
#endif

namespace qelo::e2e {
namespace {

namespace fs = std::filesystem;

bool have(const char* tool) { return shell(std::string("command -v ") + tool + " >/dev/null 2>&1"); }

double decibels(double power) { return 10 * std::log10(std::max(power, 1e-30)); }

// The file name of a program's executable: paplay and parecord are links to
// one player, which is the name /proc and "processes" give.
std::string executableOf(const std::string& tool) {
  auto path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string();
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    std::error_code ec;
    auto target = fs::canonical(fs::path(d) / tool, ec);
    if (!ec) return target.filename().string();
  }
  return tool;
}

std::string commandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(all.begin(), all.end(), '\0', ' ');
  return all;
}

// Links a JACK player's ports into the session's sink, each once: out_1 to
// the left channel and out_2 to the right, or out_1 to both. The player
// links itself to the system's playback ports, which it finds where the
// sink's ports are marked physical (PipeWire 0.3.65; 1.4.2 marks a null
// sink's ports as nothing), so the links are made here where it did not;
// true once they exist.
bool jackPlaysIntoTheSink(const std::string& hz, int ports) {
  const std::string player = "qelo-test-jack-player-" + hz;
  const std::vector<std::pair<std::string, std::string>> wanted =
      ports == 2 ? std::vector<std::pair<std::string, std::string>>{{"out_1", "FL"}, {"out_2", "FR"}}
                 : std::vector<std::pair<std::string, std::string>>{{"out_1", "FL"}, {"out_1", "FR"}};
  return waitFor(
      [&] {
        bool all = true;
        for (const auto& [out, channel] : wanted) {
          const std::string from = player + ":" + out, to = "qelo-test-sink:playback_" + channel;
          if (shell("pw-link -l | grep -A2 '^" + from + "$' | grep -q '|-> " + to + "$'")) continue;
          shell("pw-link " + from + " " + to + " >/dev/null 2>&1");
          all = false;
        }
        return all;
      },
      5s);
}

class RealClientsTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"paplay", "parecord", "pactl"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";
    if (!shell("pactl info >/dev/null 2>&1")) GTEST_SKIP() << "no pulse server in the session";
  }

  std::unique_ptr<Child> paplay(const std::string& file) {
    return std::make_unique<Child>(std::vector<std::string>{"paplay", file});
  }

  // Records everything for a while and stops; the last 0.5 s of `them`
  // before the stop. A client on a loaded machine may take a few seconds to
  // play: until the call's 1 kHz shows over the other process's 2.5 kHz, it
  // records on, up to 5 s.
  std::vector<float> recordThem(AudioProcess& p, Stream& s, int stopId, std::chrono::milliseconds window = 1500ms) {
    collectFor(p, s, window);
    auto tail = Stream::tail(s.them, 0.5);
    for (int i = 0; i < 20 && !carries(tail, 1000, 2500); ++i) {
      collectFor(p, s, 250ms);
      tail = Stream::tail(s.them, 0.5);
    }
    EXPECT_EQ(command(p, s, {{"id", stopId}, {"cmd", "stop"}}), (json{{"id", stopId}, {"ok", true}}));
    expectWellFramed(s);
    return tail;
  }
};

// The parent starts qelo-audio once, long before the call: the call's
// clients connect later, through the pulse server, and are still theirs.
TEST_F(RealClientsTest, PulseClientsThatConnectAfterTheStartAreTheirOwnProcesses) {
  AudioProcess p;
  Stream s;
  int id = 0;
  ASSERT_TRUE(command(p, s, {{"id", ++id}, {"cmd", "processes"}}));  // connected before the call

  Child recorder({"parecord", (dir_ / "rec.wav").string()});
  auto call = paplay(tone1k_);
  auto other = paplay(tone2k5_);
  json entry = listedEntry(p, s, recorder.pid(), id);
  EXPECT_EQ(entry, (json{{"bundleId", nullptr},
                         {"name", executableOf("parecord")},
                         {"pid", recorder.pid()},
                         {"windowTitles", json::array()}}));
  auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}});
  ASSERT_TRUE(reply);
  // The pulse server relays the recorder, and is never listed in its place.
  for (const auto& e : (*reply)["processes"])
    EXPECT_EQ(commandLine(e.value("pid", 0)).find("pipewire-pulse"), std::string::npos) << e.dump();

  ++id;
  ASSERT_EQ(startOn(p, s, {call->pid()}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
  auto them = recordThem(p, s, ++id);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
}

// The other ways applications reach the server: ALSA through its PipeWire
// plugin, GStreamer's PipeWire sink, and JACK through the server's JACK
// library, whose client's node has no media class and links its own ports
// to the sink. Each is listed under its own pid and recorded by it, at the
// level it plays (a stereo client's channels each once, not summed).
TEST_F(RealClientsTest, ClientsOfOtherAudioInterfacesAreListedAndRecordedByTheirPid) {
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> argv;
    double amplitude;   // of the 1 kHz tone it plays
    int jackPorts = 0;  // a JACK player's
  };
  const std::string jackPlayer = QELO_JACK_PLAYER;
  const Case cases[] = {
      {"aplay", "aplay", {"aplay", "-q", tone1k_}, 16000.0 / 32768},
      {"GStreamer",
       "gst-launch-1.0",
       // Live, as a call's audio is: played as the graph takes it, not as
       // fast as the sink accepts.
       {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "freq=1000", "volume=0.5", "!", "audioconvert", "!",
        "pipewiresink"},
       0.5},
      {"JACK, stereo", "pw-jack", {"pw-jack", jackPlayer, "1000", "2"}, 0.5, 2},
      {"JACK, one port into both channels", "pw-jack", {"pw-jack", jackPlayer, "1000", "1"}, 0.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have(c.tool) || c.argv[1].empty()) {
      ADD_FAILURE() << c.tool << " or its helper is not installed (scripts/setup.sh)";
      continue;
    }
    Child call(c.argv);
    if (c.jackPorts) {
      ASSERT_TRUE(jackPlaysIntoTheSink("1000", c.jackPorts));
    }
    auto other = paplay(tone2k5_);
    AudioProcess p;
    Stream s;
    int id = 0;
    listedEntry(p, s, call.pid(), id, nullptr, true);
    ++id;
    ASSERT_EQ(startOn(p, s, {call.pid()}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
    auto them = recordThem(p, s, ++id);
    const double expected = c.amplitude * c.amplitude / 4;  // a sine's power at its frequency
    std::cout << "[ level    ] " << c.name << ": " << decibels(power(them, 1000)) << " dB, played "
              << decibels(expected) << " dB\n";
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
    EXPECT_NEAR(decibels(power(them, 1000)), decibels(expected), 1.0);
  }
}

// Streams come and go during a call: a stream closed and opened again by the
// same process, and a child that starts playing after "start" while the named
// process only had its microphone open then.
TEST_F(RealClientsTest, StreamsThatReopenOrStartLateAreCaptured) {
  {
    SCOPED_TRACE("the same process closes and reopens its stream");
    Child call({QELO_LATE_PLAYER, "1000", "2500"});
    AudioProcess p;
    Stream s;
    ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 800ms);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::kill(call.pid(), SIGUSR2), 0);
      collectFor(p, s, 300ms);
    }
    auto them = recordThem(p, s, 2, 1200ms);
    EXPECT_GT(power(them, 1000), 1e-3);
  }
  {
    SCOPED_TRACE("a call application whose playback begins after start, in a child");
    const std::string script = "parecord \"$0\" & sleep 1.5; paplay \"$1\" & wait";
    Child call({"sh", "-c", script, (dir_ / "late.wav").string(), tone1k_});
    auto other = paplay(tone2k5_);
    AudioProcess p;
    Stream s;
    ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    auto them = recordThem(p, s, 2, 2500ms);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  }
  {
    // Between the two the tap has nothing to record and pauses; on PipeWire
    // 1.4 it came back on another driver, whose position was taken for
    // hours of lost audio.
    SCOPED_TRACE("a shell that runs a native player twice");
    const std::string first = writeTone((dir_ / "first.wav").string(), 2500, 1);
    Child call({"sh", "-c", "pw-play \"$0\"; pw-play \"$1\"", first, tone1k_});
    AudioProcess p;
    Stream s;
    ASSERT_EQ(startOn(p, s, {call.pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    auto them = recordThem(p, s, 2, 2500ms);
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
    EXPECT_EQ(p.stderrSoFar().find("ms of audio lost"), std::string::npos) << p.stderrSoFar();
  }
}

// A process in a pid namespace of its own, as a sandbox runs it: named by its
// host pid it is found and recorded; the kernel thread that has its inner pid
// on the host is never taken for it.
TEST_F(RealClientsTest, APulseClientInItsOwnPidNamespaceIsKnownByItsHostPid) {
  if (!have("unshare")) GTEST_SKIP() << "unshare is not installed";
  Child sandbox({"unshare", "--pid", "--fork", "--mount-proc", "paplay", tone1k_});
  auto other = paplay(tone2k5_);
  std::optional<pid_t> player;
  ASSERT_TRUE(
      waitFor([&] { return (player = descendantNamed(sandbox.pid(), executableOf("paplay"))).has_value(); }, 5s));
  AudioProcess p;
  Stream s;
  int id = 0;
  auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}});
  ASSERT_TRUE(reply);
  ++id;
  ASSERT_EQ(startOn(p, s, {*player}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
  auto them = recordThem(p, s, ++id);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
}

// Sandboxes laid out as the desktop's application sandboxing lays them out:
// a pid namespace, /.flatpak-info inside, the instance's folder with
// bwrap's own info under $XDG_RUNTIME_DIR/.flatpak.
class SandboxTest : public RealClientsTest {
 protected:
  void SetUp() override {
    RealClientsTest::SetUp();
    if (IsSkipped()) return;
    if (!have("bwrap")) GTEST_SKIP() << "bwrap is not installed";
    runtime_ = std::getenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    sandboxes_.clear();
    for (const auto& f : instances_) fs::remove_all(f);
    RealClientsTest::TearDown();
  }

  // Runs argv in a new sandbox instance of appId; the sandbox's bwrap.
  Child& sandbox(const std::string& appId, const std::vector<std::string>& argv) {
    const std::string instance = std::to_string(getpid()) + "-" + std::to_string(instances_.size());
    const fs::path folder = fs::path(runtime_) / ".flatpak" / instance;
    fs::create_directories(folder);
    instances_.push_back(folder);
    const std::string info = "[Application]\nname=" + appId + "\nruntime=runtime/org.qelo.Platform/x86_64/1\n";
    std::ofstream(folder / "info") << info;
    std::string command = "exec bwrap --unshare-pid --die-with-parent --ro-bind /usr /usr --ro-bind /etc /etc";
    for (const char* link : {"lib", "lib64", "bin", "sbin"})
      if (fs::is_symlink(fs::path("/") / link)) command += std::string(" --symlink usr/") + link + " /" + link;
    // A second PipeWire generation's prefix, which the session's clients load from.
    if (const char* prefix = std::getenv("QELO_PIPEWIRE_PREFIX"); prefix && *prefix)
      command += std::string(" --ro-bind ") + prefix + " " + prefix;
    command += " --proc /proc --dev /dev --tmpfs /tmp --bind " + runtime_ + " " + runtime_ + " --bind " +
               dir_.string() + " " + dir_.string() + " --ro-bind " + (folder / "info").string() +
               " /.flatpak-info --info-fd 3";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " 3>" + (folder / "bwrapinfo.json").string();
    sandboxes_.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", command}));
    return *sandboxes_.back();
  }

  pid_t hostPid(Child& sandbox, const std::string& binary) {
    std::optional<pid_t> pid;
    EXPECT_TRUE(waitFor([&] { return (pid = descendantNamed(sandbox.pid(), binary)).has_value(); }, 5s));
    return pid.value_or(-1);
  }

  std::string runtime_;
  std::vector<fs::path> instances_;
  std::vector<std::unique_ptr<Child>> sandboxes_;
};

TEST_F(SandboxTest, SandboxedClientsAreTheirHostProcessesAndStayApart) {
  Child& call = sandbox("org.qelo.Call", {"paplay", tone1k_});
  Child& stranger = sandbox("org.qelo.Stranger", {"paplay", tone2k5_});
  Child& listener = sandbox("org.qelo.Listener", {"parecord", (dir_ / "sandboxed.wav").string()});
  const pid_t player = hostPid(call, executableOf("paplay"));
  const pid_t recorder = hostPid(listener, executableOf("parecord"));
  hostPid(stranger, executableOf("paplay"));

  AudioProcess p;
  Stream s;
  int id = 0;
  json entry = listedEntry(p, s, recorder, id);
  EXPECT_EQ(entry["name"], executableOf("parecord"));
  EXPECT_EQ(entry["bundleId"], "org.qelo.Listener");
  auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}});
  ASSERT_TRUE(reply);
  for (const auto& e : (*reply)["processes"]) EXPECT_GT(e.value("pid", 0), 2) << e.dump();

  ++id;
  ASSERT_EQ(startOn(p, s, {player}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
  auto them = recordThem(p, s, ++id);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
}

// All system audio is every playback stream, whatever device it plays to.
TEST_F(RealClientsTest, GlobalCaptureRecordsPlaybackOnEverySink) {
  // A second device, as a headset beside the speakers. A recorder that poses
  // as a sink, so that it goes with its process: WirePlumber 0.4 crashes a
  // few seconds after a lingering sink is destroyed.
  Child headset(
      {"pw-record", "-P", "{ media.class=Audio/Sink node.name=qelo-e2e-sink2 }", (dir_ / "headset.wav").string()});
  ASSERT_TRUE(waitFor([] { return shell("pw-cli ls Node | grep -q 'node.name = \"qelo-e2e-sink2\"'"); }, 5s));
  auto onDefault = paplay(tone1k_);
  Child onSecond({"paplay", "--device=qelo-e2e-sink2", tone2k5_});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}));
  auto them = recordThem(p, s, 2);
  EXPECT_GT(power(them, 1000), 1e-3);
  EXPECT_GT(power(them, 2500), 1e-3);
}

// In a recording of all system audio, a JACK client that plays into a sink
// is playback; one whose ports go only to another program's recorder is not.
TEST_F(RealClientsTest, GlobalCaptureTakesAJackClientThatPlaysIntoASink) {
  const std::string jackPlayer = QELO_JACK_PLAYER;
  ASSERT_FALSE(jackPlayer.empty() || !have("pw-jack")) << "pw-jack or the JACK player is missing (scripts/setup.sh)";
  Child plays({"pw-jack", jackPlayer, "1000", "2"});
  ASSERT_TRUE(jackPlaysIntoTheSink("1000", 2));
  Child recorded({"pw-jack", jackPlayer, "2500", "1", "unconnected"});
  Child recorder(
      {"pw-record", "-P", "{ node.name=qelo-e2e-jack-recorder node.autoconnect=false }", (dir_ / "jack.wav").string()});
  const std::string linked =
      "pw-link -l | grep -A1 '^qelo-test-jack-player-2500:out_1$' | grep -q 'qelo-e2e-jack-recorder:input_FL'";
  ASSERT_TRUE(waitFor(
      [&] {
        shell("pw-link qelo-test-jack-player-2500:out_1 qelo-e2e-jack-recorder:input_FL >/dev/null 2>&1");
        return shell(linked);
      },
      5s));
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"pids", json::array()}}), (json{{"id", 1}, {"ok", true}}));
  auto them = recordThem(p, s, 2);
  EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  EXPECT_LT(power(them, 2500), 1e-7);
  EXPECT_TRUE(shell(linked));  // it played to the recorder all along
}

// The default source is a sink's monitor (a user who records what the
// speakers play as the microphone): it is captured, not restarted for ever.
TEST_F(RealClientsTest, ASinkMonitorAsTheDefaultSourceIsCaptured) {
  auto played = paplay(tone1k_);
  micChanged_ = true;
  // As a user picks it: the pulse server names a sink's monitor "SINK.monitor".
  ASSERT_TRUE(shell("pactl set-default-source qelo-test-sink.monitor"));
  ASSERT_TRUE(waitFor([] { return defaultSourceIs("qelo-test-sink"); }, 5s));
  AudioProcess p;
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"micOnly", true}}), (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 1500ms);
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  expectWellFramed(s);
  auto me = Stream::tail(s.me, 0.5);
  EXPECT_GT(power(me, 1000), 1e-3);
  EXPECT_EQ(p.stderrSoFar().find("restarting"), std::string::npos) << p.stderrSoFar();
}

}  // namespace
}  // namespace qelo::e2e
