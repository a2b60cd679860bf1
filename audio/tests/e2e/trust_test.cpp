// SPDX-License-Identifier: MIT
// A recording of chosen processes holds their audio and nobody else's,
// whatever other clients say about themselves or link into our streams: a
// call plays 1 kHz, a stranger 2.5 kHz, and `them` must carry the first and
// none of the second.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

namespace fs = std::filesystem;

bool have(const char* tool) { return shell(std::string("command -v ") + tool + " >/dev/null 2>&1"); }

std::optional<pid_t> pidOf(const std::string& name) {
  FILE* f = popen(("pgrep -x " + name + " | head -1").c_str(), "r");
  if (!f) return std::nullopt;
  int pid = 0;
  bool read = fscanf(f, "%d", &pid) == 1;
  pclose(f);
  return read && pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

double decibels(double power) { return 10 * std::log10(std::max(power, 1e-30)); }

// Links every output port of a node into every input port of another, by
// node names as the session lists them; true when there were ports on both
// sides to link. pw-link itself may report a failure: on newer versions it
// waits for the link to settle, and ours are removed at once.
bool linkAll(const std::string& from, const std::string& to) {
  return shell("found=1; for o in $(pw-link -o | grep '^" + from + ":'); do for i in $(pw-link -i | grep '^" + to +
               ":'); do found=0; pw-link \"$o\" \"$i\" >/dev/null 2>&1; done; done; exit $found");
}

// Whether both output ports of a node are linked to the session's default
// sink, and to nothing else.
bool playsOnTheSink(const std::string& node) {
  const std::string peers =
      "pw-link -l | awk '/^[^ ]/ { port = $0 } /[|]->/ && port ~ /^" + node + ":output_/ { print $2 }'";
  return shell("test \"$(" + peers + " | grep -c '^qelo-test-sink:playback_')\" = 2 && test \"$(" + peers +
               " | wc -l)\" = 2");
}

class TrustTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"paplay", "pactl", "pw-link"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";
    if (!shell("pactl info >/dev/null 2>&1")) GTEST_SKIP() << "no pulse server in the session";
  }
  void TearDown() override {
    for (const auto& f : folders_) fs::remove_all(f);
    E2eTest::TearDown();
  }

  std::unique_ptr<Child> claiming(double hz, std::vector<std::string> properties) {
    properties.insert(properties.begin(), {QELO_CLAIMING_PLAYER, std::to_string(hz)});
    return std::make_unique<Child>(properties);
  }

  // A stale sandbox instance folder: bwrap's info naming a host process.
  void staleInstance(pid_t childPid, const std::string& appId) {
    const fs::path folder =
        fs::path(std::getenv("XDG_RUNTIME_DIR")) / ".flatpak" / ("stale-" + std::to_string(getpid()));
    fs::create_directories(folder);
    folders_.push_back(folder);
    std::ofstream(folder / "info") << "[Application]\nname=" << appId << "\n";
    std::ofstream(folder / "bwrapinfo.json") << "{\"child-pid\": " << childPid << "}";
  }

  // Starts on the pids, then runs the action (a stranger's doing) with
  // qelo-audio's pid, records, and returns the last 0.5 s of `them` with
  // qelo-audio's diagnostics. Records on, up to 5 s more, until the tone at
  // untilHz plays.
  std::pair<std::vector<float>, std::string> record(const json& pids,
                                                    const std::function<void(pid_t ours)>& whileRecording,
                                                    double untilHz = 1000) {
    AudioProcess p;
    Stream s;
    auto reply = startOn(p, s, pids, 1);
    EXPECT_EQ(reply, (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    if (whileRecording) whileRecording(p.pid());
    collectFor(p, s, 1500ms);
    auto tail = Stream::tail(s.them, 0.5);
    for (int i = 0; i < 20 && power(tail, untilHz) < 1e-3; ++i) {
      collectFor(p, s, 250ms);
      tail = Stream::tail(s.them, 0.5);
    }
    EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    return {tail, p.stderrSoFar()};
  }

  std::vector<fs::path> folders_;
};

// Each case: the call (1 kHz) and a stranger (2.5 kHz) that tries to get
// into the call's recording. The stranger's tone must be absent.
TEST_F(TrustTest, AStrangerIsNeverRecordedAsTheCall) {
  struct Scene {
    std::vector<std::unique_ptr<Child>> players;
    json pids;
    std::function<void()> whileRecording;
    bool linkRemoved = false;  // the stranger links into our stream: removed and logged
    // The stranger's node, which plays on the default sink as it would
    // without qelo-audio: nothing ever links it into the tap.
    std::string playsOnSink;
  };
  struct Case {
    const char* what;
    std::function<Scene()> make;
  };
  const Case cases[] = {
      {"a native client claiming the call's pid",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         const pid_t call = s.players.back()->pid();
         s.players.push_back(
             claiming(2500, {"application.process.id=" + std::to_string(call), "application.process.binary=pw-cat"}));
         s.pids = {call};
         return s;
       }},
      {"a native client that claims the call's pid mid-stream",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         const pid_t call = s.players.back()->pid();
         s.players.push_back(claiming(
             2500, {"then", "application.process.id=" + std::to_string(call), "application.process.binary=pw-cat"}));
         s.pids = {call};
         const pid_t stranger = s.players.back()->pid();
         s.whileRecording = [stranger] { ::kill(stranger, SIGUSR1); };
         return s;
       }},
      {"a pulse client claiming a native call's pid",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         const pid_t call = s.players.back()->pid();
         s.players.push_back(std::make_unique<Child>(std::vector<std::string>{
             "env", "PULSE_PROP=application.process.id=" + std::to_string(call) + " application.process.binary=pw-cat",
             "paplay", tone2k5_}));
         s.pids = {call};
         return s;
       }},
      {"a pulse client without a pid, with the relay among the pids",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         s.pids = {s.players.back()->pid()};
         if (auto relay = pidOf("pipewire-pulse")) s.pids.push_back(*relay);
         s.players.push_back(std::make_unique<Child>(
             std::vector<std::string>{"env", "PULSE_PROP=application.process.id=unknown", "paplay", tone2k5_}));
         return s;
       }},
      {"a stranger whose application.id extends the call's",
       [this] {
         Scene s;
         s.players.push_back(claiming(1000, {"application.id=org.qelo.Call"}));
         s.pids = {s.players.back()->pid()};
         s.players.push_back(claiming(2500, {"application.id=org.qelo.Call.Renderer"}));
         return s;
       }},
      {"a stale sandbox folder naming a host process",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         s.pids = {s.players.back()->pid()};
         s.players.push_back(play(tone2k5_));
         staleInstance(s.players.back()->pid(), "org.qelo.Gone");
         return s;
       }},
      {"a stranger linked into the tap",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         s.pids = {s.players.back()->pid()};
         s.players.push_back(std::make_unique<Child>(
             std::vector<std::string>{"pw-play", "-P", "{ node.name=qelo-e2e-stranger }", tone2k5_}));
         s.whileRecording = [] {
           EXPECT_TRUE(waitFor([] { return linkAll("qelo-e2e-stranger", "qelo-audio-tap-[0-9]*"); }, 5s));
         };
         s.linkRemoved = true;
         return s;
       }},
      {"a stranger that names the tap as its target",
       [this] {
         Scene s;
         s.players.push_back(play(tone1k_));
         s.pids = {s.players.back()->pid()};
         auto* players = &s.players;
         const std::string tone = tone2k5_;
         s.whileRecording = [players, tone] {
           FILE* f = popen("pw-link -i | grep -o '^qelo-audio-tap-[0-9]*' | head -1", "r");
           char name[64] = {};
           if (f) {
             if (!fgets(name, sizeof name, f)) name[0] = 0;
             pclose(f);
           }
           std::string tap(name);
           while (!tap.empty() && tap.back() == '\n') tap.pop_back();
           ASSERT_FALSE(tap.empty());
           players->push_back(std::make_unique<Child>(
               std::vector<std::string>{"pw-play", "-P", "{ node.name=qelo-e2e-targeting }", "--target", tap, tone}));
           EXPECT_TRUE(waitFor([] { return playsOnTheSink("qelo-e2e-targeting"); }, 5s));
         };
         s.playsOnSink = "qelo-e2e-targeting";
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene = c.make();
    auto [them, diagnostics] = record(scene.pids, [&](pid_t) {
      if (scene.whileRecording) scene.whileRecording();
    });
    std::cout << "[ level    ] " << c.what << ": call " << decibels(power(them, 1000)) << " dB, stranger "
              << decibels(power(them, 2500)) << " dB\n";
    EXPECT_GT(power(them, 1000), 1e-3);
    EXPECT_LT(power(them, 2500), 1e-7);
    if (scene.linkRemoved) {
      EXPECT_NE(diagnostics.find("removed a link"), std::string::npos) << diagnostics;
    }
    if (!scene.playsOnSink.empty()) {
      EXPECT_TRUE(playsOnTheSink(scene.playsOnSink));
      EXPECT_EQ(diagnostics.find("removed a link"), std::string::npos) << diagnostics;
    }
  }
}

// The list of processes shows a native claimant as itself, by its own pid,
// never folded into the process whose pid it claims.
TEST_F(TrustTest, AClaimantIsListedAsItself) {
  auto call = play(tone1k_);
  auto claimant =
      claiming(2500, {"application.process.id=" + std::to_string(call->pid()), "application.process.binary=pw-cat"});
  AudioProcess p;
  Stream s;
  int id = 0;
  json listed;
  auto count = [&](pid_t pid) {
    return std::count_if(listed.begin(), listed.end(), [&](const json& e) { return e.value("pid", 0) == pid; });
  };
  waitFor(
      [&] {
        auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}, {"all", true}});
        if (!reply || (*reply)["ok"] != true) return false;
        listed = (*reply)["processes"];
        return count(call->pid()) && count(claimant->pid());
      },
      5s);
  EXPECT_EQ(count(call->pid()), 1) << listed.dump();
  EXPECT_EQ(count(claimant->pid()), 1) << listed.dump();
}

// A recording of all system audio leaves out only qelo-audio's own streams:
// a client that names qelo-audio's pid as its own is still recorded.
TEST_F(TrustTest, AClientClaimingOurPidStaysInAGlobalRecording) {
  auto call = play(tone1k_);
  std::unique_ptr<Child> hiding;
  auto [them, diagnostics] = record(
      json::array(),
      [&](pid_t ours) {
        hiding =
            claiming(2500, {"application.process.id=" + std::to_string(ours), "application.process.binary=qelo-audio"});
      },
      2500);
  std::cout << "[ level    ] global, a client claiming our pid: call " << decibels(power(them, 1000))
            << " dB, claimant " << decibels(power(them, 2500)) << " dB\n";
  EXPECT_GT(power(them, 1000), 1e-3) << diagnostics;
  EXPECT_GT(power(them, 2500), 1e-3) << diagnostics;
}

// A stranger linked into the microphone stream is not in `me`.
TEST_F(TrustTest, AStrangerLinkedIntoTheMicrophoneIsNotHeard) {
  auto call = play(tone1k_);
  Child stranger({"pw-play", "-P", "{ node.name=qelo-e2e-stranger }", tone2k5_});
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call->pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  EXPECT_TRUE(waitFor([] { return linkAll("qelo-e2e-stranger", "qelo-audio-microphone"); }, 5s));
  collectFor(p, s, 1500ms);
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  auto me = Stream::tail(s.me, 0.5);
  std::cout << "[ level    ] stranger in me: " << decibels(power(me, 2500)) << " dB\n";
  EXPECT_LT(power(me, 2500), 1e-7);
  EXPECT_NE(p.stderrSoFar().find("removed a link"), std::string::npos) << p.stderrSoFar();
}

// Chosen processes are found by what the kernel says: two copies of one
// program, each inner pid 1 of a pid namespace of its own, are two processes;
// a program whose file name is not valid UTF-8 is found as the client
// library reports it.
TEST_F(TrustTest, TheCallIsFoundWhateverItsNamespaceOrName) {
  if (!have("unshare")) GTEST_SKIP() << "unshare is not installed";
  const std::string paplay = fs::canonical(fs::path("/usr/bin/paplay")).string();
  const fs::path oddName = dir_ / "pa\xFFplay";
  fs::copy_file(paplay, oddName);
  struct Case {
    const char* what;
    std::function<std::pair<pid_t, std::vector<std::unique_ptr<Child>>>()> make;
  };
  const Case cases[] = {
      {"two copies of one native player in pid namespaces",
       [this] {
         std::vector<std::unique_ptr<Child>> players;
         players.push_back(std::make_unique<Child>(
             std::vector<std::string>{"unshare", "--pid", "--fork", "--mount-proc", "pw-play", tone1k_}));
         players.push_back(std::make_unique<Child>(
             std::vector<std::string>{"unshare", "--pid", "--fork", "--mount-proc", "pw-play", tone2k5_}));
         std::optional<pid_t> call;
         waitFor([&] { return (call = descendantNamed(players[0]->pid(), "pw-cat")).has_value(); }, 5s);
         waitFor([&] { return descendantNamed(players[1]->pid(), "pw-cat").has_value(); }, 5s);
         return std::make_pair(call.value_or(-1), std::move(players));
       }},
      {"a pulse client whose executable's name is not UTF-8",
       [this, oddName] {
         std::vector<std::unique_ptr<Child>> players;
         players.push_back(std::make_unique<Child>(std::vector<std::string>{oddName.string(), tone1k_}));
         players.push_back(std::make_unique<Child>(std::vector<std::string>{"paplay", tone2k5_}));
         return std::make_pair(players[0]->pid(), std::move(players));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [call, players] = c.make();
    ASSERT_GT(call, 0);
    AudioProcess p;
    Stream s;
    int id = 0;
    ++id;
    ASSERT_EQ(startOn(p, s, {call}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 1500ms);
    auto them = Stream::tail(s.them, 0.5);
    for (int i = 0; i < 20 && !carries(them, 1000, 2500); ++i) {
      collectFor(p, s, 250ms);
      them = Stream::tail(s.them, 0.5);
    }
    ++id;
    EXPECT_EQ(command(p, s, {{"id", id}, {"cmd", "stop"}}), (json{{"id", id}, {"ok", true}}));
    EXPECT_TRUE(carries(them, 1000, 2500)) << power(them, 1000) << " " << power(them, 2500);
  }
}

// Two copies of one PulseAudio player, each inner pid 1 of a pid namespace of
// its own: the pulse server reports the same pid and executable for both,
// and both hold a connection to it, so a client that appears while both run
// is told apart by nothing and is nobody's. The copy that was alone when it
// connected is known, and stays recorded; its twin never is.
TEST_F(TrustTest, APulseTwinInAnotherNamespaceIsNeverTheCall) {
  if (!have("unshare")) GTEST_SKIP() << "unshare is not installed";
  auto copy = [](const std::string& tone) {
    return std::make_unique<Child>(
        std::vector<std::string>{"unshare", "--pid", "--fork", "--mount-proc", "paplay", tone});
  };
  auto first = copy(tone1k_);
  std::optional<pid_t> call;
  // paplay is a link to pacat, the executable's name.
  ASSERT_TRUE(waitFor([&] { return (call = descendantNamed(first->pid(), "pacat")).has_value(); }, 5s));
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {*call}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  const auto alone = Stream::tail(s.them, 0.5);
  auto twin = copy(tone2k5_);
  ASSERT_TRUE(waitFor([&] { return descendantNamed(twin->pid(), "pacat").has_value(); }, 5s));
  collectFor(p, s, 2000ms);
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  const auto both = Stream::tail(s.them, 0.5);
  std::cout << "[ level    ] pulse twin: call alone " << decibels(power(alone, 1000)) << " dB, beside its twin "
            << decibels(power(both, 1000)) << " dB, twin " << decibels(power(both, 2500)) << " dB\n";
  EXPECT_TRUE(carries(alone, 1000, 2500));
  EXPECT_TRUE(carries(both, 1000, 2500));
}

// A process is its pid and its start time: a newcomer that gets the pid of
// a chosen process that has exited, or a pid "start" named while no process
// had it, is someone else. Needs root for the kernel's last-pid counter.
TEST_F(TrustTest, ANewcomerWithAChosenPidIsNotRecorded) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the next pid needs root";
  auto readNumber = [](const char* path) {
    std::ifstream in(path);
    pid_t value = 0;
    in >> value;
    return value;
  };
  auto call = play(tone1k_);
  auto leaving = play(tone1k_);
  const pid_t left = leaving->pid();
  // A pid no process has now, well ahead of the counter. The counter wraps
  // at pid_max (32768 on many systems) to the first pids past those the
  // kernel keeps for itself.
  const pid_t free = [&] {
    const pid_t max = readNumber("/proc/sys/kernel/pid_max");
    constexpr pid_t kFirstAfterWrap = 301;
    for (pid_t p = readNumber("/proc/sys/kernel/ns_last_pid") + 500;; ++p) {
      if (p >= max) p = kFirstAfterWrap;
      if (kill(p, 0) != 0 && errno == ESRCH) return p;
    }
  }();
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call->pid(), left, free}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  leaving->kill();
  std::vector<std::unique_ptr<Child>> newcomers;
  for (pid_t wanted : {left, free}) {
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    ASSERT_TRUE(next << wanted - 1 << std::flush)
        << "cannot set the next pid to " << wanted << ": " << std::strerror(errno);
    next.close();
    newcomers.push_back(play(tone2k5_));
    if (newcomers.back()->pid() != wanted) GTEST_SKIP() << "another process took pid " << wanted << " first";
  }
  collectFor(p, s, 2000ms);
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  auto them = Stream::tail(s.them, 0.5);
  std::cout << "[ level    ] newcomers with chosen pids: " << decibels(power(them, 2500)) << " dB\n";
  EXPECT_GT(power(them, 1000), 1e-3);
  EXPECT_LT(power(them, 2500), 1e-7);
}

}  // namespace
}  // namespace qelo::e2e
