// SPDX-License-Identifier: MIT
// qelo-record end to end, against the private session of
// scripts/pipewire-session.sh: players and a microphone source made with
// pw-play, qelo-record and qelo-audio as real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform/pipewire/tests/pw_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process in a process group of its own; the whole group is ended
// and the child reaped when the object goes, so that what it started in the
// background (a call application's player) does not outlive the test.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, const std::string& out = "/dev/null",
          const std::string& err = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) {
      std::string name(*e, strcspn(*e, "="));
      bool overridden = false;
      for (auto& v : env) overridden |= v.compare(0, name.size() + 1, name + "=") == 0;
      if (!overridden) environment.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    group_ = pid_;
  }
  ~Process() {
    if (group_ > 0) kill(-group_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it did not end in time (it is killed then).
  int wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Wav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<std::vector<double>> samples;  // per channel, in [-1, 1]
};

// The file parsed as the 44-byte header qelo-record writes; fails the test
// when its size fields disagree with the file.
Wav readWav(const fs::path& path) {
  std::string b = slurp(path);
  Wav w;
  EXPECT_GE(b.size(), 44u) << path;
  if (b.size() < 44) return w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(4), b.size() - 8) << "RIFF size of " << path;
  EXPECT_EQ(u32(40), b.size() - 44) << "data size of " << path;
  EXPECT_EQ(u16(20), 1);  // PCM
  EXPECT_EQ(u16(34), 16);
  w.channels = u16(22);
  w.rate = u32(24);
  EXPECT_EQ(u32(28), w.rate * w.channels * 2u);
  if (w.channels == 0) return w;
  w.samples.resize(w.channels);
  const size_t frames = (b.size() - 44) / (2u * w.channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < w.channels; ++c) {
      int16_t s;
      std::memcpy(&s, b.data() + 44 + 2 * (i * w.channels + c), 2);
      w.samples[c].push_back(s / 32768.0);
    }
  }
  return w;
}

// Amplitude of one frequency (Goertzel) over the samples after skip seconds.
double amplitude(const std::vector<double>& x, double frequency, double skipSeconds = 0.5) {
  const size_t from = std::min(x.size(), size_t(skipSeconds * 16000));
  const size_t n = x.size() - from;
  if (n == 0) return 0;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * frequency / 16000);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < x.size(); ++i) {
    double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / double(n);
}

class QeloRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
    dir_ = fs::temp_directory_path() / ("qelo-record-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    using qelo::platform::pipewire::testing::writeTone;
    writeTone(dir_ / "440.wav", 440, 30);
    writeTone(dir_ / "1k.wav", 1000, 30);
    writeTone(dir_ / "2k5.wav", 2500, 30);
  }
  void TearDown() override {
    if (micSet_) {
      std::system("pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-test-source\" }' >/dev/null 2>&1");
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A 440 Hz microphone, made the default source.
  std::unique_ptr<Process> microphone() {
    auto mic = std::make_unique<Process>(
        std::vector<std::string>{"pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-record-test-mic }",
                                 "--channels", "1", (dir_ / "440.wav").string()});
    micSet_ = true;
    EXPECT_EQ(std::system(
                  "for i in $(seq 50); do pw-cli ls Node | grep -q qelo-record-test-mic && break; sleep 0.1; done;"
                  "pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-record-test-mic\" }' >/dev/null"),
              0);
    return mic;
  }

  // A call application named name: it records the microphone and its child
  // plays a 1 kHz tone.
  std::unique_ptr<Process> callApplication(const std::string& name) {
    fs::copy_file("/usr/bin/pw-cat", dir_ / name, fs::copy_options::overwrite_existing);
    return std::make_unique<Process>(std::vector<std::string>{"bash", "-c",
                                                              "pw-play \"$1\" & exec \"$2\" --record /dev/null", "call",
                                                              (dir_ / "1k.wav").string(), (dir_ / name).string()});
  }

  // qelo-record with args; stdout and stderr go to files of dir_.
  std::unique_ptr<Process> record(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), QELO_RECORD_BIN);
    return std::make_unique<Process>(args, env, (dir_ / "stdout").string(), (dir_ / "stderr").string());
  }
  std::string out() { return slurp(dir_ / "stdout"); }
  std::string err() { return slurp(dir_ / "stderr"); }

  // Runs qelo-record --list until a line shows pid (processes take a moment to open their streams).
  std::string listUntil(pid_t pid) {
    std::string listing;
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(record({"--list"})->wait(10s), 0) << err();
      listing = out();
      if (listing.find(std::to_string(pid) + "\t") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return listing;
  }

  fs::path dir_;
  bool micSet_ = false;
};

TEST_F(QeloRecord, RecordsTheNamedAppOnTheRightAndTheMicrophoneOnTheLeft) {
  auto mic = microphone();
  auto call = callApplication("qelo-fake-call");
  Process other({"pw-play", (dir_ / "2k5.wav").string()});  // not part of the call
  EXPECT_NE(listUntil(call->pid()).find(std::to_string(call->pid()) + "\tqelo-fake-call"), std::string::npos) << out();

  ASSERT_EQ(record({"--app", "FAKE-CALL", "--seconds", "3", "--out", (dir_ / "call.wav").string()})->wait(20s), 0)
      << err();
  Wav w = readWav(dir_ / "call.wav");
  ASSERT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 16000u);
  EXPECT_NEAR(double(w.samples[0].size()) / 16000, 3.0, 0.5);
  const auto &me = w.samples[0], &them = w.samples[1];
  EXPECT_GT(amplitude(me, 440), 0.1);
  EXPECT_LT(amplitude(me, 1000), 0.01);
  EXPECT_GT(amplitude(them, 1000), 0.1);
  EXPECT_LT(amplitude(them, 440), 0.01);
  EXPECT_LT(amplitude(them, 2500), 0.01);
}

TEST_F(QeloRecord, SplitWritesTwoMonoFilesForAPid) {
  auto mic = microphone();
  Process player({"pw-play", (dir_ / "1k.wav").string()});
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(record({"--pid", std::to_string(player.pid()), "--split", "--seconds", "2", "--out",
                    (dir_ / "call.wav").string()})
                ->wait(20s),
            0)
      << err();
  EXPECT_FALSE(fs::exists(dir_ / "call.wav"));
  Wav me = readWav(dir_ / "call-me.wav"), them = readWav(dir_ / "call-them.wav");
  ASSERT_EQ(me.channels, 1);
  ASSERT_EQ(them.channels, 1);
  EXPECT_EQ(me.samples[0].size(), them.samples[0].size());
  EXPECT_GT(amplitude(me.samples[0], 440), 0.1);
  EXPECT_LT(amplitude(me.samples[0], 1000), 0.01);
  EXPECT_GT(amplitude(them.samples[0], 1000), 0.1);
  EXPECT_LT(amplitude(them.samples[0], 440), 0.01);
}

TEST_F(QeloRecord, InterruptedRecordingIsStoppedAndLeavesAValidFile) {
  auto mic = microphone();
  auto rec = record({"--mic-only", "--out", (dir_ / "call.wav").string()});
  // Until a second of sound is on disk.
  for (int i = 0; i < 100 && !(fs::exists(dir_ / "call.wav") && fs::file_size(dir_ / "call.wav") > 44 + 64000); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(kill(rec->pid(), SIGINT), 0);
  ASSERT_EQ(rec->wait(15s), 0) << err();
  Wav w = readWav(dir_ / "call.wav");
  ASSERT_EQ(w.channels, 2);
  EXPECT_GT(w.samples[0].size(), 16000u);
  EXPECT_GT(amplitude(w.samples[0], 440), 0.1);
  EXPECT_LT(amplitude(w.samples[1], 440), 0.001);  // nothing tapped: the right channel is silent
}

TEST_F(QeloRecord, FailuresAreExplainedAndLeaveNoFile) {
  Process first({"pw-record", "/dev/null"}), second({"pw-record", "/dev/null"});
  listUntil(second.pid());
  const fs::path empty = dir_ / "no-daemon";
  fs::create_directories(empty);
  const std::vector<std::string> noDaemon = {"XDG_RUNTIME_DIR=" + empty.string(),
                                             "PIPEWIRE_RUNTIME_DIR=" + empty.string(), "PIPEWIRE_REMOTE=qelo-none"};
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string says;
  } cases[] = {
      {{"--pid", "999999"}, {}, 1, "process-not-found"},
      {{"--app", "no-such-application"}, {}, 1, "no process using audio input matches \"no-such-application\""},
      {{"--app", "pw-cat"}, {}, 1, "matches several processes; pick one with --pid"},
      {{"--mic-only"}, noDaemon, 1, "microphone-failed); is PipeWire running"},
      {{"--pid", "1"}, noDaemon, 1, "(unsupported-os); it needs a running PipeWire"},
      {{}, {}, 2, "one of --pid N, --app NAME or --mic-only"},
      {{"--pid", "12x"}, {}, 2, "--pid needs a process id"},
      {{"--mic-only", "--seconds", "0"}, {}, 2, "--seconds needs a positive number"},
      {{"--audio", "/nonexistent/qelo-audio", "--mic-only"}, {}, 1, "cannot start /nonexistent/qelo-audio"},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--out", (dir_ / "x.wav").string()});
    EXPECT_EQ(record(args, c.env)->wait(20s), c.status) << testing::PrintToString(c.args);
    EXPECT_NE(err().find(c.says), std::string::npos) << testing::PrintToString(c.args) << ": " << err();
    EXPECT_FALSE(fs::exists(dir_ / "x.wav")) << testing::PrintToString(c.args);
  }
}

}  // namespace
