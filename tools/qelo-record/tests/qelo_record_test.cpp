// SPDX-License-Identifier: MIT
// qelo-record end to end, against the private session of
// scripts/pipewire-session.sh: players and a microphone source made with
// pw-play, qelo-record and qelo-audio as real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/tests/support/xvfb_display.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"
#include "audio/tests/e2e/echo_path.h"

// Process passes these variables on to its children, apart from those a test overrides.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process in a process group of its own; the whole group is ended
// and the child reaped when the object goes, so that what it started in the
// background (a call application's player) does not outlive the test.
class Process {
 public:
  // Builds the child's environment from env first, then adds the parent's variables whose names
  // env does not set. With env holding "PIPEWIRE_REMOTE=qelo-none", the parent's own
  // PIPEWIRE_REMOTE is left out, so the child cannot see two values for one name.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, const std::string& out = "/dev/null",
          const std::string& err = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) {
      std::string name(*e, strcspn(*e, "="));
      bool overridden = false;
      // The "=" is part of the comparison, so a parent variable PIPEWIRE is not taken as
      // overridden by "PIPEWIRE_REMOTE=...".
      for (auto& v : env) overridden |= v.compare(0, name.size() + 1, name + "=") == 0;
      if (!overridden) environment.push_back(*e);
    }
    // The pointers are taken once environment is complete; a later push_back could move the
    // strings and leave them dangling.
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
    // Group 0 means a new group whose id is the child's pid, which is why group_ can be set to
    // pid_ below.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawnp returns the error instead of setting errno. Both ids end up as -1 on failure,
    // and the destructor then does nothing.
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    group_ = pid_;
  }
  ~Process() {
    // A negative pid addresses the whole group. This runs even after wait() has reaped the child,
    // because group_ is kept, so background processes still end.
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
    // With WNOHANG, waitpid gives 0 while the child is running, so this polls about every 20 ms
    // until the deadline.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    // Once reaped, the pid may be given to another process; forgetting it keeps the destructor
    // from waiting for it again.
    pid_ = -1;
    // A death by signal is reported the way a shell does it: SIGINT (2) gives 130, so it cannot
    // pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// A file that cannot be opened gives an empty string, which readWav() then reports through its
// size check.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a file still holds exactly text; says how it changed in few words
// (a file a recording went into holds megabytes).
testing::AssertionResult holds(const fs::path& p, const std::string& text) {
  const std::string now = slurp(p);
  if (now == text) return testing::AssertionSuccess();
  return testing::AssertionFailure() << p << " was written: " << now.size() << " bytes, beginning "
                                     << testing::PrintToString(now.substr(0, 16));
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
  // EXPECT_GE does not end the function, so the return is needed before fields are read at fixed
  // offsets.
  if (b.size() < 44) return w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    // memcpy reads the field without needing alignment. The value is taken in host order, which
    // matches WAV on a little-endian machine.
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
  // Bytes per second: 16000 Hz in stereo with 2-byte samples gives 64000.
  EXPECT_EQ(u32(28), w.rate * w.channels * 2u);
  // Without channels the frame count below would divide by zero.
  if (w.channels == 0) return w;
  w.samples.resize(w.channels);
  const size_t frames = (b.size() - 44) / (2u * w.channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < w.channels; ++c) {
      int16_t s;
      // Samples are interleaved by frame: in a stereo file, the right sample of frame 1 lies at 44
      // + 2 * (1 * 2 + 1) = 50.
      std::memcpy(&s, b.data() + 44 + 2 * (i * w.channels + c), 2);
      // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just under 1.
      w.samples[c].push_back(s / 32768.0);
    }
  }
  return w;
}

// Amplitude of one frequency (Goertzel) over the samples after skip seconds.
double amplitude(const std::vector<double>& x, double frequency, double skipSeconds = 0.5) {
  // The sample rate is taken to be 16000, so the default skip drops 8000 samples. A shorter
  // recording leaves n at 0 and gives amplitude 0.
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
  // Rounding can push the squared magnitude slightly below zero, hence the max. The factor 2 / n
  // scales the result so that a sine of amplitude 0.3 gives about 0.3, whatever the length.
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / double(n);
}

class QeloRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
    dir_ = fs::temp_directory_path() / ("qelo-record-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    using qelo::testing::writeTone;
    writeTone(dir_ / "440.wav", 440, 30);
    writeTone(dir_ / "1k.wav", 1000, 30);
    writeTone(dir_ / "2k5.wav", 2500, 30);
  }
  void TearDown() override {
    if (sourceRemoved_) {
      // The session's own source, as scripts/pipewire-session.sh makes it.
      std::system(
          "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-source "
          "node.description=\"Qelo test source\" media.class=Audio/Source/Virtual object.linger=true "
          "audio.position=[MONO] audio.rate=48000 }' >/dev/null;"
          "for i in $(seq 50); do pw-cli ls Node | grep -q qelo-test-source && break; sleep 0.1; done");
      micSet_ = true;
    }
    if (micSet_) {
      // Typed, as the session script sets it: WirePlumber 0.4 ignores an
      // untyped value. Waited for, so that the next test finds it in force.
      std::system(
          "pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-test-source\" }' Spa:String:JSON "
          ">/dev/null 2>&1;"
          "for i in $(seq 50); do pw-metadata 0 default.audio.source | grep -q '\"name\":\"qelo-test-source\"' && "
          "break; sleep 0.1; done");
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A 440 Hz microphone, made the default source unless makeDefault is false.
  std::unique_ptr<Process> microphone(bool makeDefault = true) {
    auto mic = std::make_unique<Process>(
        std::vector<std::string>{"pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-record-test-mic }",
                                 "--channels", "1", (dir_ / "440.wav").string()},
        std::vector<std::string>{}, "/dev/null", (dir_ / "mic-stderr").string());
    // Its ports come a moment after its node, once the session manager has
    // set the node up: until then it has no channels.
    const bool ported =
        std::system(
            "for i in $(seq 100); do pw-link -o | grep -q '^qelo-record-test-mic:' && exit 0; sleep 0.1; done;"
            "exit 1") == 0;
    if (!ported) {
      const int status = mic->wait(0ms);
      std::system(("{ timeout 10 pw-cli ls Node | grep -c 'node.name = \"qelo-record-test-mic\"'; pw-link -o; } >" +
                   (dir_ / "mic-state").string() + " 2>&1")
                      .c_str());
      ADD_FAILURE() << "the microphone has no ports; pw-play "
                    << (status == -1 ? "is running" : "ended with " + std::to_string(status)) << ", said \""
                    << slurp(dir_ / "mic-stderr") << "\"; nodes of its name, then the output ports:\n"
                    << slurp(dir_ / "mic-state");
    }
    if (!makeDefault) return mic;
    micSet_ = true;
    EXPECT_EQ(std::system("pw-metadata 0 default.configured.audio.source '{ \"name\": \"qelo-record-test-mic\" }' "
                          "Spa:String:JSON >/dev/null"),
              0);
    return mic;
  }

  // A call application named name: it records the microphone and its child
  // plays a 1 kHz tone.
  std::unique_ptr<Process> callApplication(const std::string& name) {
    // The copy runs under the wanted name, so --list and --app see a process called name instead
    // of pw-cat.
    fs::copy_file("/usr/bin/pw-cat", dir_ / name, fs::copy_options::overwrite_existing);
    // exec keeps the shell's pid, so pid() of the result is the recording process and pw-play is
    // its child. The word "call" fills $0, which makes the two paths $1 and $2.
    return std::make_unique<Process>(std::vector<std::string>{"bash", "-c",
                                                              "pw-play \"$1\" & exec \"$2\" --record /dev/null", "call",
                                                              (dir_ / "1k.wav").string(), (dir_ / name).string()});
  }

  // qelo-record with args; stdout and stderr go to files of dir_.
  std::unique_ptr<Process> record(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), QELO_RECORD_BIN);
    // The two files are truncated at each start, so out() and err() show the latest run; read them
    // before calling record() again.
    return std::make_unique<Process>(args, env, (dir_ / "stdout").string(), (dir_ / "stderr").string());
  }
  std::string out() { return slurp(dir_ / "stdout"); }
  std::string err() { return slurp(dir_ / "stderr"); }

  // Runs qelo-record --list until a line shows pid (processes take a moment to open their streams).
  std::string listUntil(pid_t pid) {
    std::string listing;
    for (int i = 0; i < 50; ++i) {
      // The wait ends before out() is read, so the listing is complete.
      EXPECT_EQ(record({"--list"})->wait(10s), 0) << err();
      listing = out();
      // The tab marks the end of the number: looking for pid 12 does not stop at a line for 123.
      if (listing.find(std::to_string(pid) + "\t") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    // After 50 tries the last listing is returned even without the pid; a caller that depends on
    // it has to check.
    return listing;
  }

  // Sets (or with "" removes) the source the user chose, and waits until the
  // session manager's default source is one whose name begins with expectDefault.
  void chooseSource(const std::string& name, const std::string& expectDefault) {
    micSet_ = true;
    const std::string set =
        name.empty() ? "pw-metadata -d 0 default.configured.audio.source"
                     : "pw-metadata 0 default.configured.audio.source '{ \"name\": \"" + name + "\" }' Spa:String:JSON";
    ASSERT_EQ(std::system((set + " >/dev/null").c_str()), 0);
    const std::string wait = "for i in $(seq 50); do pw-metadata 0 default.audio.source | grep -q '\"name\":\"" +
                             expectDefault + "' && exit 0; sleep 0.1; done; exit 1";
    ASSERT_EQ(std::system(wait.c_str()), 0) << "the default source did not become " << expectDefault;
  }

  fs::path dir_;
  bool micSet_ = false;
  bool sourceRemoved_ = false;
};

TEST_F(QeloRecord, RecordsTheNamedAppOnTheRightAndTheMicrophoneOnTheLeft) {
  auto mic = microphone();
  auto call = callApplication("qelo-fake-call");
  Process other({"pw-play", (dir_ / "2k5.wav").string()});  // not part of the call
  EXPECT_NE(listUntil(call->pid()).find(std::to_string(call->pid()) + "\tqelo-fake-call"), std::string::npos) << out();

  ASSERT_EQ(record({"--app=FAKE-CALL", "-s", "3", "-o", (dir_ / "call.wav").string()})->wait(20s), 0) << err();
  Wav w = readWav(dir_ / "call.wav");
  ASSERT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 16000u);
  EXPECT_EQ(w.samples[0].size(), 48000u);
  // What qelo-audio says about its work stays out of the way unless asked for.
  EXPECT_EQ(err().find("tap family"), std::string::npos) << err();
  ASSERT_EQ(record({"--app", "fake-call", "-s", "0.5", "--verbose", "-o", (dir_ / "v.wav").string()})->wait(20s), 0)
      << err();
  EXPECT_NE(err().find("qelo-audio: tap family: 2 audio processes"), std::string::npos) << err();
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
  ASSERT_EQ(
      record({"-p", std::to_string(player.pid()), "--split", "--seconds=2.5", "--out=" + (dir_ / "call.wav").string()})
          ->wait(20s),
      0)
      << err();
  EXPECT_FALSE(fs::exists(dir_ / "call.wav"));
  Wav me = readWav(dir_ / "call-me.wav"), them = readWav(dir_ / "call-them.wav");
  ASSERT_EQ(me.channels, 1);
  ASSERT_EQ(them.channels, 1);
  EXPECT_EQ(me.samples[0].size(), 40000u);
  EXPECT_EQ(them.samples[0].size(), 40000u);
  EXPECT_GT(amplitude(me.samples[0], 440), 0.1);
  EXPECT_LT(amplitude(me.samples[0], 1000), 0.01);
  EXPECT_GT(amplitude(them.samples[0], 1000), 0.1);
  EXPECT_LT(amplitude(them.samples[0], 440), 0.01);
}

TEST_F(QeloRecord, EachStopSignalEndsAMonoMicrophoneRecordingWithStatusZero) {
  auto mic = microphone();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path file = dir_ / ("call-" + std::to_string(sig) + ".wav");
    auto rec = record({"--mic-only", "--out", file.string()});
    // Until a second of sound is on disk.
    for (int i = 0; i < 100 && !(fs::exists(file) && fs::file_size(file) > 44 + 32000); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(kill(rec->pid(), sig), 0);
    ASSERT_EQ(rec->wait(15s), 0) << err();
    Wav w = readWav(file);
    ASSERT_EQ(w.channels, 1);
    EXPECT_GT(w.samples[0].size(), 16000u);
    EXPECT_GT(amplitude(w.samples[0], 440), 0.1);
  }
}

// A recording that did not reach its end is no success, even though the file
// keeps what was recorded.
TEST_F(QeloRecord, AMicrophoneThatGoesAwayEndsTheRecordingWithStatusOne) {
  auto mic = microphone();
  const fs::path file = dir_ / "call.wav";
  auto rec = record({"--mic-only", "-s", "60", "-o", file.string()});
  for (int i = 0; i < 100 && !(fs::exists(file) && fs::file_size(file) > 44 + 32000); ++i)
    std::this_thread::sleep_for(50ms);
  mic.reset();
  EXPECT_EQ(rec->wait(30s), 1) << err();
  EXPECT_NE(err().find("the recording ended early: qelo-audio ended the session (device-lost"), std::string::npos)
      << err();
  EXPECT_GT(readWav(file).samples.at(0).size(), 16000u);
}

// Standard output takes the WAV: with its sizes where it is a file, in the
// streaming form (sizes unknown) where it is a pipe; exactly as long either way.
TEST_F(QeloRecord, DashWritesToStandardOutput) {
  auto mic = microphone();
  ASSERT_EQ(record({"--mic-only", "-s", "1", "-o", "-"})->wait(20s), 0) << err();
  Wav w = readWav(dir_ / "stdout");
  ASSERT_EQ(w.channels, 1);
  EXPECT_EQ(w.samples[0].size(), 16000u);
  EXPECT_GT(amplitude(w.samples[0], 440), 0.1);

  const fs::path piped = dir_ / "piped.wav";
  ASSERT_EQ(Process({"bash", "-c", "set -o pipefail; \"$0\" -s 0.5 --mic-only -o - | cat > \"$1\"", QELO_RECORD_BIN,
                     piped.string()})
                .wait(20s),
            0);
  const std::string b = slurp(piped);
  ASSERT_EQ(b.size(), 44u + 16000u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(4, 4), "\xff\xff\xff\xff");
  EXPECT_EQ(b.substr(36, 8), "data\xff\xff\xff\xff");

  // Never to a terminal: it would take the audio as text to act on.
  const fs::path typescript = dir_ / "typescript";
  ASSERT_EQ(Process({"script", "-qec", std::string(QELO_RECORD_BIN) + " --mic-only -s 1 -o -", typescript.string()})
                .wait(20s),
            1);
  const std::string shown = slurp(typescript);
  EXPECT_NE(shown.find("cannot write to standard output: standard output is a terminal"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("RIFF"), std::string::npos) << shown;
}

// What has the output's name decides what qelo-record does, and it only ever
// writes a new regular file of its own: a file or a link is replaced (the
// name, never what a link points to) and only with --force, anything else is
// refused at once, and no other file's content ever changes.
TEST_F(QeloRecord, TheOutputIsAlwaysANewFileOfItsOwn) {
  auto mic = microphone();
  Process player({"pw-play", (dir_ / "1k.wav").string()});  // for --split, which needs a pid
  const std::string notes = "someone's notes";
  using Make = std::function<void(const fs::path& name, const fs::path& dir)>;
  const Make nothing = [](const fs::path&, const fs::path&) {};
  // The name is another link to the file with the notes.
  const Make file = [](const fs::path& name, const fs::path& dir) { fs::create_hard_link(dir / "notes.txt", name); };
  const Make link = [](const fs::path& name, const fs::path& dir) { fs::create_symlink(dir / "notes.txt", name); };
  const Make dangling = [](const fs::path& name, const fs::path& dir) { fs::create_symlink(dir / "absent", name); };
  const Make fifo = [](const fs::path& name, const fs::path&) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); };
  const Make directory = [](const fs::path& name, const fs::path&) { fs::create_directory(name); };
  struct Case {
    std::string what;
    Make make;
    std::vector<std::string> args;
    int status;
    std::string says;  // when refused
    std::string name = "out.wav";
  } cases[] = {
      {"nothing", nothing, {}, 0, ""},
      {"a file", file, {}, 1, "out.wav: the file exists (--force replaces it)"},
      {"a file, --force", file, {"--force"}, 0, ""},
      {"a link to a file", link, {}, 1, "a symbolic link has that name (--force replaces the link, not what it"},
      {"a link to a file, --force", link, {"--force"}, 0, ""},
      {"a dangling link", dangling, {}, 1, "a symbolic link has that name"},
      {"a dangling link, --force", dangling, {"--force"}, 0, ""},
      {"a FIFO", fifo, {}, 1, "out.wav: it is a FIFO, not a regular file (-o - writes to standard output)"},
      {"a FIFO, --force", fifo, {"--force"}, 1, "it is a FIFO, not a regular file"},
      {"a directory, --force", directory, {"--force"}, 1, "out.wav: it is a directory"},
      // A name with an escape sequence is shown escaped in the message.
      {"a file named with an escape", file, {}, 1, "/\\x1b]0;owned\\x07.wav: the file exists", "\x1b]0;owned\x07.wav"},
      // --split: the second name decides for both; the first is never made
      // or replaced unless both can be.
      {"--split, -them a link, --force", link, {"--split", "--force"}, 0, "", "out-them.wav"},
      {"--split, -them a FIFO, --force", fifo, {"--split", "--force"}, 1, "it is a FIFO", "out-them.wav"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = dir_ / ("case-" + std::to_string(++n));
    fs::create_directories(dir);
    std::ofstream(dir / "notes.txt") << notes;
    const fs::path name = dir / c.name;
    c.make(name, dir);
    const auto typeBefore = fs::symlink_status(name).type();
    const bool split = c.name == "out-them.wav";
    if (split) std::ofstream(dir / "out-me.wav") << notes;  // replaced with the other name, or not at all
    std::vector<std::string> args = {"-s", "0.2", "-o", (split ? dir / "out.wav" : name).string()};
    if (split) {
      args.insert(args.begin(), {"-p", std::to_string(player.pid())});
    } else {
      args.insert(args.begin(), "--mic-only");
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (split && c.status == 0) {
      // Until the player's stream is there to be recorded.
      for (int i = 0; i < 50 && record({"-p", std::to_string(player.pid()), "-s", "0.01", "-o", "-"})->wait(20s) != 0;
           ++i)
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(record(args)->wait(20s), c.status) << err();
    EXPECT_TRUE(holds(dir / "notes.txt", notes));
    EXPECT_FALSE(fs::exists(dir / "absent"));
    if (c.status == 0) {
      for (const fs::path& p : split ? std::vector<fs::path>{dir / "out-me.wav", name} : std::vector<fs::path>{name}) {
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
        EXPECT_EQ(readWav(p).samples.at(0).size(), 3200u) << p;
      }
    } else {
      EXPECT_NE(err().find(c.says), std::string::npos) << err();
      EXPECT_EQ(err().find('\x1b'), std::string::npos) << err();
      EXPECT_EQ(fs::symlink_status(name).type(), typeBefore);
      if (split) {
        EXPECT_TRUE(holds(dir / "out-me.wav", notes));
      }
    }
    // No temporary file is left behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string()[0] == '.') left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }

  // A device is not written to either.
  EXPECT_EQ(record({"--mic-only", "-s", "0.2", "-o", "/dev/null"})->wait(20s), 1);
  EXPECT_NE(err().find("cannot write /dev/null: it is a character device, not a regular file"), std::string::npos)
      << err();

  // Without --out: a new name for every start, in the working directory.
  const fs::path here = dir_ / "here";
  fs::create_directories(here);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        Process({"bash", "-c", "cd \"$1\" && exec \"$0\" --mic-only -s 0.2", QELO_RECORD_BIN, here.string()}).wait(20s),
        0);
    if (i == 0) std::this_thread::sleep_for(1100ms);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(here)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, std::regex(R"(call-\d{8}-\d{6}\.wav)"))) << n;
}

// Another program of the user's keeps turning the output's name into a FIFO
// with no reader, nothing, a link to a file with content, nothing again,
// while recordings with and without --force start and are stopped at any
// moment: every one ends, and the linked file is never written.
TEST_F(QeloRecord, ANameSwappedDuringTheStartNeverLeadsTheRecordingElsewhere) {
  auto mic = microphone();
  const fs::path target = dir_ / "notes.txt", name = dir_ / "race.wav";
  const std::string notes = "someone's notes";
  std::ofstream(target) << notes;
  std::atomic<bool> stop{false};
  std::jthread racer([&] {
    const fs::path fifo = dir_ / "racer-fifo", link = dir_ / "racer-link";
    while (!stop) {
      mkfifo(fifo.c_str(), 0600);
      rename(fifo.c_str(), name.c_str());
      unlink(name.c_str());
      symlink(target.c_str(), link.c_str());
      rename(link.c_str(), name.c_str());
      unlink(name.c_str());
    }
  });
  // Also when an assertion ends the test early.
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = true; }
  } stopRacer{stop};
  std::mt19937 random(1);
  int recorded = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("recording " + std::to_string(i));
    std::vector<std::string> args = {"--mic-only", "-o", name.string()};
    if (i % 2) args.push_back("--force");
    auto rec = record(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    kill(rec->pid(), i % 4 < 2 ? SIGINT : SIGTERM);
    const int status = rec->wait(30s);
    ASSERT_NE(status, -1) << "still running 30 s after the signal: " << err();
    recorded += status == 0;
    ASSERT_TRUE(holds(target, notes));
  }
  stop = true;
  racer.join();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  RecordProperty("recorded", recorded);  // the others were refused, or stopped before their start
}

// Standard output that a reader holds open but takes nothing from: a stop
// signal still ends the program (after a short grace for the reader), with
// status 1 for the recording it could not complete.
TEST_F(QeloRecord, AStopSignalEndsARecordingWhoseReaderTakesNothing) {
  auto mic = microphone();
  const fs::path fifo = dir_ / "stalled";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto rec = std::make_unique<Process>(std::vector<std::string>{QELO_RECORD_BIN, "--mic-only", "-o", "-"},
                                       std::vector<std::string>{}, fifo.string(), (dir_ / "stderr").string());
  // Until the pipe is full: 64 KiB in pages, of which 3200-byte writes fill
  // about 50000 bytes, 1.5 s of audio.
  int queued = 0;
  for (int i = 0; i < 300 && queued < 40000; ++i) {
    std::this_thread::sleep_for(50ms);
    ioctl(reader, FIONREAD, &queued);
  }
  ASSERT_GE(queued, 40000) << err();
  std::this_thread::sleep_for(1s);  // blocked in a write by now
  ASSERT_EQ(kill(rec->pid(), SIGTERM), 0);
  EXPECT_EQ(rec->wait(30s), 1) << err();
  EXPECT_NE(err().find("could not write all of the recording to standard output"), std::string::npos) << err();
  close(reader);
}

// The meter is drawn on a terminal only, and with nothing but a carriage
// return; a "dumb" terminal gets no meter.
TEST_F(QeloRecord, MeterOnlyOnATerminalThatCanShowIt) {
  auto mic = microphone();
  struct {
    std::string term;
    bool meter;
  } cases[] = {{"xterm", true}, {"dumb", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const fs::path typescript = dir_ / "typescript";
    ASSERT_EQ(Process({"script", "-qec", std::string(QELO_RECORD_BIN) + " --mic-only -s 1 -o - >/dev/null",
                       typescript.string()},
                      {"TERM=" + c.term})
                  .wait(20s),
              0);
    const std::string shown = slurp(typescript);
    EXPECT_NE(shown.find("wrote standard output (1.000 s)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("me [") != std::string::npos, c.meter) << shown;
  }
  // Not a terminal: no meter either.
  ASSERT_EQ(record({"--mic-only", "-s", "0.5", "-o", "-"}, {"TERM=xterm"})->wait(20s), 0);
  EXPECT_EQ(err(), "qelo-record: wrote standard output (0.500 s)\n");
}

// --all lists the processes that only play, then the sources --mic can name.
TEST_F(QeloRecord, ListAllShowsProcessesThatOnlyPlayAndTheSources) {
  auto mic = microphone(false);
  Process player({"pw-play", (dir_ / "1k.wav").string()});
  Process recorder({"pw-record", "/dev/null"});
  listUntil(recorder.pid());
  std::string all;
  for (int i = 0; i < 50 && all.find(std::to_string(player.pid()) + "\t") == std::string::npos; ++i) {
    ASSERT_EQ(record({"--list", "--all"})->wait(10s), 0) << err();
    std::this_thread::sleep_for(100ms);
    all = out();
  }
  // (pw-play and pw-record are both pw-cat.)
  EXPECT_NE(all.find(std::to_string(player.pid()) + "\tpw-cat"), std::string::npos) << all;
  EXPECT_NE(all.find(std::to_string(recorder.pid()) + "\tpw-cat"), std::string::npos) << all;
  for (const char* source : {"source\tqelo-record-test-mic\tmicrophone\n", "source\tqelo-test-source\tdummy, default\n",
                             "source\tqelo-test-sink\tmonitor\n"})
    EXPECT_NE(all.find(source), std::string::npos) << source << all;
  ASSERT_EQ(record({"-l"})->wait(10s), 0) << err();
  EXPECT_EQ(out().find(std::to_string(player.pid()) + "\t"), std::string::npos) << out();
}

TEST_F(QeloRecord, FailuresAreExplainedAndLeaveNoFile) {
  Process first({"pw-record", "/dev/null"}), second({"pw-record", "/dev/null"});
  listUntil(second.pid());
  const fs::path empty = dir_ / "no-daemon";
  fs::create_directories(empty);
  // Neither PipeWire nor a PulseAudio server (the session's pipewire-pulse
  // would be one) answers.
  const std::vector<std::string> noDaemon = {"XDG_RUNTIME_DIR=" + empty.string(),
                                             "PIPEWIRE_RUNTIME_DIR=" + empty.string(), "PIPEWIRE_REMOTE=qelo-none",
                                             "PULSE_SERVER=unix:" + (empty / "pulse-none").string()};
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string says;
  } cases[] = {
      {{"--pid", "999999"}, {}, 1, "process-not-found"},
      {{"--app", "no-such-application"}, {}, 1, "no process using audio input matches \"no-such-application\""},
      {{"--app", "pw-cat"}, {}, 1, "matches several processes; pick one with --pid"},
      {{"--mic-only"}, noDaemon, 1, "no microphone to record (microphone-failed)"},
      {{"--list"}, noDaemon, 1, "no audio server answers"},
      {{"--app", "x"}, noDaemon, 1, "no audio server answers"},
      {{"--pid", "1"}, noDaemon, 1, "(unsupported-os); it needs a running PipeWire"},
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

// A sink's monitor or a dummy source is the microphone only when the user
// chose it: else the far side's voices (or silence) would be filed as "me".
TEST_F(QeloRecord, NoMicrophoneUnlessTheDefaultSourceIsOneOrWasChosen) {
  const fs::path file = dir_ / "me.wav";
  auto refused = [&](const std::string& says) {
    EXPECT_EQ(record({"--mic-only", "-s", "1", "-o", file.string()})->wait(20s), 1) << err();
    EXPECT_NE(err().find(says), std::string::npos) << err();
    EXPECT_NE(err().find("no microphone to record (microphone-failed)"), std::string::npos) << err();
    EXPECT_FALSE(fs::exists(file));
  };
  auto records = [&] {
    EXPECT_EQ(record({"--mic-only", "-s", "1", "-o", file.string()})->wait(20s), 0) << err();
    EXPECT_EQ(readWav(file).samples.at(0).size(), 16000u);
    fs::remove(file);
  };

  // The session's only source is a dummy (a null sink made a source); left to
  // itself the session manager makes that (WirePlumber 0.4) or the sink's
  // monitor (0.5) the default source. Neither is a microphone.
  chooseSource("", "qelo-test-s");
  EXPECT_EQ(record({"--mic-only", "-s", "1", "-o", file.string()})->wait(20s), 1) << err();
  EXPECT_TRUE(err().find("is a dummy source, not a microphone") != std::string::npos ||
              err().find("is the monitor of a sink") != std::string::npos)
      << err();
  EXPECT_FALSE(fs::exists(file));
  chooseSource("qelo-test-source", "qelo-test-source");
  records();

  // No source at all: the session manager falls back on the sink's monitor.
  sourceRemoved_ = true;
  ASSERT_EQ(std::system("pw-cli destroy qelo-test-source >/dev/null"), 0);
  chooseSource("", "qelo-test-sink");
  refused("the default source \"qelo-test-sink\" is the monitor of a sink");
  chooseSource("qelo-test-sink", "qelo-test-sink");
  records();
}

// --mic records the source it names, whatever the default source is.
TEST_F(QeloRecord, MicRecordsTheNamedSource) {
  auto mic = microphone(false);
  const fs::path file = dir_ / "named.wav";
  ASSERT_EQ(record({"--mic-only", "--mic=qelo-record-test-mic", "-s", "2", "-o", file.string()})->wait(20s), 0)
      << err();
  Wav w = readWav(file);
  ASSERT_EQ(w.channels, 1);
  EXPECT_GT(amplitude(w.samples[0], 440), 0.1);

  EXPECT_EQ(record({"--mic-only", "--mic", "no-such-source", "-s", "1", "-o", file.string(), "--force"})->wait(20s), 1);
  EXPECT_NE(err().find("no source named \"no-such-source\""), std::string::npos) << err();

  // qelo-audio's messages are shown escaped: here one with a name that holds
  // an escape sequence.
  EXPECT_EQ(
      record({"--mic-only", "--mic", "x\x1b]0;owned\x07\x1b[2J", "-s", "1", "-o", file.string(), "--force"})->wait(20s),
      1);
  EXPECT_NE(err().find("qelo-audio: microphone: no source named \"x\\x1b]0;owned\\x07\\x1b[2J\""), std::string::npos)
      << err();
  EXPECT_EQ(err().find('\x1b'), std::string::npos) << err();
}

// Names and titles that other programs chose are listed escaped: a process
// named with an escape sequence, a title that would add a line to the listing
// (one that looks like another process) or columns to it, a C1 control.
TEST_F(QeloRecord, ListShowsNamesAndTitlesEscaped) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs it)";
  using qelo::testing::Piped;
  auto xvfb = qelo::testing::startXvfb({"-nolisten", "tcp"});
  ASSERT_TRUE(xvfb.number) << xvfb.failure;
  const auto& number = xvfb.number;
  const char* oldDisplay = std::getenv("DISPLAY");
  const std::string restore = oldDisplay ? oldDisplay : "";
  setenv("DISPLAY", (":" + *number).c_str(), 1);
  struct Restore {
    std::string display;
    ~Restore() { display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", display.c_str(), 1); }
  } restoreDisplay{restore};

  const std::string name = "\x1b[8mhidden";  // shorter than a kernel name's 15 bytes
  fs::copy_file("/usr/bin/pw-cat", dir_ / name);
  // The recorder is the window owner's child, and has its titles.
  Piped owner({QELO_WINDOW_OWNER, "n:Standup\n666\tzoom",
               "n:\x1b]0;owned\x07\xC2\x9B"
               "2J",
               "--", (dir_ / name).string(), "--record", "/dev/null"});
  auto ready = owner.readLine(10s);
  ASSERT_TRUE(ready) << "the window owner did not get ready";
  pid_t child = 0;
  std::istringstream(ready->substr(ready->find(' ') + 1)) >> child;
  ASSERT_GT(child, 0) << *ready;

  const std::string listing = listUntil(child);
  const std::string line = std::to_string(child) + "\t\\x1b[8mhidden\t";
  const size_t at = listing.find(line);
  ASSERT_NE(at, std::string::npos) << listing;
  const std::string shown = listing.substr(at, listing.find('\n', at) - at);
  EXPECT_NE(shown.find("Standup\\n666\\tzoom"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\\x1b]0;owned\\x07\\u009b2J"), std::string::npos) << shown;
  EXPECT_EQ(listing.find('\x1b'), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\n666"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\xC2\x9B"), std::string::npos) << listing;
}

// On loudspeakers (an echo path from the sink's monitor into the session's
// microphone, 30 ms and 12 dB down through a room), --echo-cancel takes the
// call out of the left channel; the right channel carries it as before.
TEST_F(QeloRecord, EchoCancelTakesTheCallOutOfTheLeftChannel) {
  const std::string noise = qelo::testing::writeNoise(dir_ / "far.wav", 60);
  qelo::e2e::EchoPath path(dir_, qelo::e2e::Room{});
  ASSERT_TRUE(path.ready());
  chooseSource("qelo-test-source", "qelo-test-source");
  Process call({"pw-play", "-P", "{ node.name=qelo-record-test-far }", noise});
  ASSERT_TRUE(
      qelo::testing::waitFor([] { return std::system("pw-link -o | grep -q '^qelo-record-test-far:'") == 0; }, 5s));
  double level[2];  // left against right from 6.5 to 8.5 s, without and with
  for (bool echoCancel : {false, true}) {
    SCOPED_TRACE(echoCancel ? "with --echo-cancel" : "without");
    const fs::path file = dir_ / "call.wav";
    std::vector<std::string> args{"-p", std::to_string(call.pid()), "-s", "9", "-o", file.string(), "--force"};
    if (echoCancel) args.push_back("--echo-cancel");
    ASSERT_EQ(record(args)->wait(30s), 0) << err();
    const Wav w = readWav(file);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.samples[0].size(), 9 * 16000u);
    double left = 0, right = 0;
    for (size_t i = 6.5 * 16000; i < 8.5 * 16000; ++i) {
      left += w.samples[0][i] * w.samples[0][i];
      right += w.samples[1][i] * w.samples[1][i];
    }
    ASSERT_GT(right, 0);
    level[echoCancel] = 10 * std::log10(left / right);
  }
  std::printf("left against right: %.1f dB without --echo-cancel, %.1f dB with\n", level[0], level[1]);
  // 12 dB, as in qelo-audio's own echo test: an echo whose delay lands near
  // some multiples of the canceller's block loses only 13.5 to 16 dB.
  EXPECT_GT(level[0] - level[1], 12.0);
}

// The command line alone: no audio server is needed to get these answers.
TEST(QeloRecordOptions, Table) {
  const fs::path dir = fs::temp_directory_path() / ("qelo-record-options-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // text each must contain ("" for nothing at all)
  } cases[] = {
      {{"--version"}, 0, std::string("qelo-record ") + QELO_VERSION + "\n", ""},
      {{"-V"}, 0, std::string("qelo-record ") + QELO_VERSION + "\n", ""},
      {{"-h"}, 0, "--audio PATH", ""},
      {{"--help"}, 0, "-o, --out=FILE", ""},
      {{}, 2, "", "say what to record: one of --pid N, --app NAME or --mic-only"},
      {{"--bogus"}, 2, "", "qelo-record: unrecognized option '--bogus'"},
      {{"-x"}, 2, "", "qelo-record: invalid option -- 'x'"},
      {{"-p"}, 2, "", "option requires an argument -- 'p'"},
      {{"--pid=12x"}, 2, "", "--pid needs a process id, not \"12x\""},
      {{"-p", "0"}, 2, "", "--pid needs a process id"},
      {{"--app="}, 2, "", "--app needs a name"},
      {{"--mic-only", "-s", "0"}, 2, "", "--seconds needs a positive number"},
      {{"--mic-only", "--seconds=nan"}, 2, "", "--seconds needs a positive number"},
      {{"--mic-only", "stray"}, 2, "", "unexpected argument \"stray\""},
      {{"--mic-only", "\x1b[2Jstray\n"}, 2, "", "unexpected argument \"\\x1b[2Jstray\\n\""},
      {{"-p", "3", "-a", "call"}, 2, "", "say what to record: one of"},
      {{"-l", "-p", "3"}, 2, "", "--list does not record"},
      {{"-l", "--echo-cancel"}, 2, "", "--list does not record"},
      {{"--help"}, 0, "--echo-cancel", ""},
      {{"--all", "--mic-only"}, 2, "", "--all goes with --list"},
      {{"--mic-only", "--split"}, 2, "", "leave out --split"},
      {{"-p", "3", "--split", "-o", "-"}, 2, "", "cannot go to standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = c.args;
    args.insert(args.begin(), QELO_RECORD_BIN);
    Process p(args, {}, (dir / "out").string(), (dir / "err").string());
    ASSERT_EQ(p.wait(10s), c.status);
    const std::string out = slurp(dir / "out"), err = slurp(dir / "err");
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.status == 2) {
      EXPECT_NE(err.find("Run qelo-record --help for the options."), std::string::npos) << err;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
