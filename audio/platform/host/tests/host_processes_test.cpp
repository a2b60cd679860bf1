// SPDX-License-Identifier: MIT
#include "audio/platform/host/host_processes.h"
#include "audio/platform/host/process_family.h"
#include "audio/platform/host/proc_info.h"
#include "audio/tests/support/scoped_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

extern char** environ;

using namespace qelo::platform::host;

namespace {

constexpr uint64_t kHostNs = 100;
constexpr uint64_t kSandboxA = 200;  // a sandbox instance of app.A
constexpr uint64_t kSandboxB = 300;  // a second instance, of app.B
constexpr uint64_t kBareNs = 400;    // a pid namespace no sandbox instance owns

HostProcess process(int32_t pid, std::vector<int32_t> nsPids, uint64_t ns, std::string binary,
                    std::string shortName = {}) {
  if (shortName.empty()) shortName = binary.substr(0, 15);
  return HostProcess{pid, std::move(nsPids), ns, std::move(binary), uint64_t(pid) * 10, std::move(shortName)};
}

// A machine: kthreadd, pipewire-pulse (the PipeWire executable under that
// name), a PulseAudio daemon and an impostor started as pipewire-pulse on
// the host; two sandbox instances whose players both have inner pid 3, a
// bare namespace whose recorder is 2. Every paplay and parecord holds a
// connection to both pulse servers; pw-play and bwrap to neither.
struct Machine {
  std::map<int32_t, HostProcess> processes{
      {2, process(2, {2}, kHostNs, "kthreadd")},
      {3, process(3, {3}, kHostNs, "rcu_gp")},
      {900, process(900, {900}, kHostNs, "pipewire", "pipewire-pulse")},
      {950, process(950, {950}, kHostNs, "pulseaudio")},
      {960, process(960, {960}, kHostNs, "evil", "pipewire-pulse")},
      {1200, process(1200, {1200}, kHostNs, "paplay")},
      {1300, process(1300, {1300}, kHostNs, "bwrap")},
      {1301, process(1301, {1301, 2}, kSandboxA, "sh")},
      {1302, process(1302, {1302, 3}, kSandboxA, "paplay")},
      {1400, process(1400, {1400, 2}, kSandboxB, "sh")},
      {1401, process(1401, {1401, 3}, kSandboxB, "paplay")},
      {1500, process(1500, {1500, 2}, kBareNs, "parecord")},
      {1600, process(1600, {1600, 7}, kBareNs, "pw-play")},
      {1700, process(1700, {1700}, kHostNs, "pa\xFFplay\xE2\x82")},
  };
  std::vector<SandboxInstance> sandboxes{{"app.A", 1301, kSandboxA}, {"app.B", 1400, kSandboxB}};
  std::set<int32_t> pulseClients{1200, 1302, 1401, 1500, 1700};

  ProcessSource source() const {
    return ProcessSource{[this](int32_t pid) -> std::optional<HostProcess> {
                           auto it = processes.find(pid);
                           if (it == processes.end()) return std::nullopt;
                           return it->second;
                         },
                         [this](int32_t innerPid) {
                           std::vector<HostProcess> found;
                           for (const auto& [pid, p] : processes)
                             if (p.nsPids.back() == innerPid) found.push_back(p);
                           return found;
                         },
                         [this] { return sandboxes; },
                         [this](int32_t pid, const std::set<int32_t>& among) {
                           std::set<int32_t> connected;
                           if (pid != 900 && pid != 950) return connected;
                           for (int32_t p : among)
                             if (pulseClients.count(p)) connected.insert(p);
                           return connected;
                         }};
  }
};

using namespace std::chrono_literals;

// A child process with its stdout on a pipe; killed and reaped when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }
  ~Child() {
    stop();
    if (stdout_ >= 0) close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Its next line of output, waited for up to 10 s.
  std::string line() {
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Its first line of output is "ready".
  bool ready() { return line() == "ready"; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int32_t firstChildOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int32_t child = 0;
  in >> child;
  return child;
}

sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
  length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof address.sun_path - 2));
  return address;
}

class UnixListener {
 public:
  explicit UnixListener(const std::string& name) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    socklen_t length = 0;
    sockaddr_un address = abstractAddress(name, length);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 4) == 0;
  }
  ~UnixListener() {
    if (accepted_ >= 0) close(accepted_);
    if (fd_ >= 0) close(fd_);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  bool ok() const { return ok_; }
  bool accept() { return (accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }

 private:
  int fd_;
  int accepted_ = -1;
  bool ok_ = false;
};

class UnixClient {
 public:
  explicit UnixClient(const std::string& name) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    socklen_t length = 0;
    sockaddr_un address = abstractAddress(name, length);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~UnixClient() {
    if (fd_ >= 0) close(fd_);
  }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// $XDG_RUNTIME_DIR pointed at a folder of our own, with one sandbox
// instance folder at a time.
class RuntimeFolder {
 public:
  // Declared after folder_, so made after it.
  RuntimeFolder() : env_("XDG_RUNTIME_DIR", folder_.string()) {}
  ~RuntimeFolder() { std::filesystem::remove_all(folder_); }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;
  std::filesystem::path instances() const { return folder_ / ".flatpak"; }
  void instance(const std::string& appId, int32_t childPid, std::optional<std::filesystem::file_time_type> writtenAt,
                const std::string& name = "1") {
    const auto instance = folder_ / ".flatpak" / name;
    std::filesystem::remove_all(instance);
    std::filesystem::create_directories(instance);
    std::ofstream(instance / "info") << "[Application]\nname=" << appId << "\n";
    std::ofstream(instance / "bwrapinfo.json") << "{\"child-pid\": " << childPid << "}";
    if (writtenAt) std::filesystem::last_write_time(instance / "bwrapinfo.json", *writtenAt);
  }

 private:
  static std::filesystem::path made() {
    char pattern[] = "/tmp/qelo-host-runtime.XXXXXX";
    return mkdtemp(pattern);
  }
  std::filesystem::path folder_ = made();
  qelo::testing::ScopedEnv env_;
};
}  // namespace

// The socket peer is believed; what a client says about itself only when a
// real pulse server relays it and the process it names is connected to that
// server.
TEST(HostProcesses, EachClientMapsToItsHostProcessOrToNobody) {
  struct Case {
    const char* what;
    ClientFacts client;
    std::optional<int32_t> host;
  };
  const std::string paplay = "paplay";
  const Case cases[] = {
      {"native client on the host", {1200, 1200, paplay, false, {}}, 1200},
      {"native client without an application pid", {1200, {}, {}, false, {}}, 1200},
      {"native client in a pid namespace of its own", {1600, 7, "pw-play", false, {}}, 1600},
      {"native client claiming another process", {1600, 1200, paplay, false, {}}, 1600},
      {"native client claiming a sandboxed process", {1600, 3, paplay, true, "app.A"}, 1600},
      {"impostor named pipewire-pulse is a native client", {960, 1200, paplay, false, {}}, 960},
      {"pulse client on the host", {900, 1200, paplay, false, {}}, 1200},
      {"pulse client claiming a process not connected to the server", {900, 1300, "bwrap", false, {}}, std::nullopt},
      {"pulse client claiming a native client", {900, 1600, "pw-play", false, {}}, std::nullopt},
      {"pulse client without a usable pid is not the relay's", {900, {}, paplay, false, {}}, std::nullopt},
      {"the relay's own connection", {900, 900, "pipewire", false, {}}, std::nullopt},
      {"pulse client in a bare namespace, found by inner pid and binary", {900, 2, "parecord", false, {}}, 1500},
      {"pulse client whose inner pid is a host kernel thread's", {900, 2, "kthreadd", false, {}}, std::nullopt},
      {"pulse client, same inner pid and binary in two sandboxes", {900, 3, paplay, false, {}}, std::nullopt},
      {"sandboxed pulse client of app.A", {900, 3, paplay, true, "app.A"}, 1302},
      {"sandboxed pulse client of app.B", {900, 3, paplay, true, "app.B"}, 1401},
      {"sandboxed pulse client without an app id: two instances match", {900, 3, paplay, true, {}}, std::nullopt},
      {"sandboxed client whose instance is gone", {900, 3, paplay, true, "app.C"}, std::nullopt},
      {"sandboxed client never falls back to a host pid", {900, 1200, paplay, true, "app.A"}, std::nullopt},
      {"pulse client whose process is gone", {900, 4242, paplay, false, {}}, std::nullopt},
      {"executable name filtered as libpulse sends it", {900, 1700, "pa_play__", false, {}}, 1700},
      {"executable name with the bad bytes dropped matches nothing", {900, 1700, "paplay", false, {}}, std::nullopt},
      {"socket peer gone", {4242, 1200, paplay, false, {}}, std::nullopt},
      {"no pid at all", {{}, {}, {}, false, {}}, std::nullopt},
      {"nonsense pids", {-1, 0, {}, false, {}}, std::nullopt},
  };
  const Machine machine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hostPidOf(c.client, machine.source()), c.host);
  }
}

// As a backend on the PulseAudio daemon resolves its clients.
TEST(HostProcesses, ClientsOfAPulseServerAreBelievedOnlyThroughARealServer) {
  const Machine machine;
  const auto source = machine.source();
  EXPECT_EQ(relayedHostPid({1200, "paplay", false, {}}, 950, source), 1200);
  EXPECT_EQ(relayedHostPid({3, "paplay", true, "app.B"}, 950, source), 1401);
  EXPECT_EQ(relayedHostPid({1200, "paplay", false, {}}, 960, source), std::nullopt);   // no pulse server
  EXPECT_EQ(relayedHostPid({1200, "paplay", false, {}}, 1200, source), std::nullopt);  // nor a client
  EXPECT_EQ(relayedHostPid({{}, "paplay", false, {}}, 950, source), std::nullopt);
}

TEST(HostProcesses, ExecutableNamesAsClientLibrariesSendThem) {
  EXPECT_TRUE(binaryMatches("paplay", "paplay"));
  EXPECT_TRUE(binaryMatches("caf\xC3\xA9", "caf\xC3\xA9"));
  EXPECT_TRUE(binaryMatches("caf\xE9", "caf_"));
  EXPECT_TRUE(binaryMatches("\xED\xA0\x80x", "___x"));                // a surrogate is ill-formed
  EXPECT_TRUE(binaryMatches("a\xE2\x82z", "a__z"));                   // a cut sequence: one _ per byte
  EXPECT_TRUE(binaryMatches("a-very-long-nam", "a-very-long-name"));  // the kernel's short name
  EXPECT_FALSE(binaryMatches("caf\xE9", "caf\xEF\xBF\xBD"));
  EXPECT_FALSE(binaryMatches("paplay", "pacat"));
}

TEST(HostProcesses, SandboxMembershipAndAppIds) {
  const Machine machine;
  const auto source = machine.source();
  EXPECT_TRUE(sameSandbox(1301, 1302, source));
  EXPECT_TRUE(sameSandbox(1302, 1301, source));
  EXPECT_FALSE(sameSandbox(1302, 1401, source));  // two instances
  EXPECT_FALSE(sameSandbox(1200, 900, source));   // both on the host: no sandbox
  EXPECT_FALSE(sameSandbox(1500, 1600, source));  // a namespace that is no sandbox instance
  EXPECT_FALSE(sameSandbox(1302, 4242, source));  // gone
  EXPECT_EQ(sandboxAppIdOf(1302, source), "app.A");
  EXPECT_EQ(sandboxAppIdOf(1200, source), std::nullopt);
}

TEST(HostProcesses, DeletedExecutablesKeepTheirName) {
  EXPECT_EQ(withoutDeletedMark("/usr/bin/meet (deleted)"), "/usr/bin/meet");
  EXPECT_EQ(withoutDeletedMark("/usr/bin/meet"), "/usr/bin/meet");
  EXPECT_EQ(withoutDeletedMark(" (deleted)"), " (deleted)");
}

TEST(HostProcesses, ProcReadsThisProcess) {
  const auto source = procSource();
  auto self = source.one(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, getpid());
  EXPECT_FALSE(self->nsPids.empty());
  EXPECT_NE(self->pidNamespace, 0u);
  EXPECT_EQ(self->binary, "qelo_audio_host_tests");
  EXPECT_EQ(self->shortName, "qelo_audio_host");
  EXPECT_NE(self->startTime, 0u);
  EXPECT_EQ(hostPidOf(ClientFacts{getpid(), getpid(), {}, false, {}}, source), getpid());
}

// From /proc, the processes whose own pid is the one a relayed client claims:
// ours with that pid, and any of another namespace whose pid there it is.
TEST(HostProcesses, ProcFindsProcessesByTheirPidInTheirOwnNamespace) {
  const auto source = procSource();
  Child sandbox({"unshare", "--pid", "--fork", "--kill-child", "sleep", "30"});
  int32_t inner = 0;
  ASSERT_TRUE(waitUntil([&] { return (inner = firstChildOf(sandbox.pid())) > 0; })) << "unshare did not start";
  auto found = [&](int32_t innerPid) {
    std::set<int32_t> out;
    for (const auto& p : source.withInnerPid(innerPid)) out.insert(p.pid);
    return out;
  };
  EXPECT_TRUE(found(getpid()).count(getpid()));
  EXPECT_FALSE(found(getpid()).count(sandbox.pid()));
  const auto firsts = found(1);
  EXPECT_TRUE(firsts.count(inner));  // the first process of its namespace
  EXPECT_TRUE(firsts.count(1));
  EXPECT_FALSE(found(inner).count(inner));  // its host pid is not its own
}

// A pid that a new process gets is a new identity: pid reuse, forced
// through the kernel's last-pid counter (needs root).
TEST(HostProcesses, APidTakenAgainIsAnotherProcess) {
  const auto source = procSource();
  Child first({"sleep", "30"});
  auto before = identityOf(first.pid(), source);
  ASSERT_TRUE(before);
  first.stop();
  EXPECT_FALSE(identityOf(first.pid(), source));
  if (geteuid() != 0) GTEST_SKIP() << "setting the next pid needs root";
  std::this_thread::sleep_for(20ms);  // a later start time, in clock ticks
  // The kernel hands out the pid after the one written; on a busy machine
  // another process may get there first, so a few tries.
  std::unique_ptr<Child> second;
  for (int attempt = 0; attempt < 20 && !(second && second->pid() == first.pid()); ++attempt) {
    std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
    ASSERT_TRUE(lastPid << first.pid() - 1 << std::flush) << std::strerror(errno);
    lastPid.close();
    second = std::make_unique<Child>(std::vector<std::string>{"sleep", "30"});
  }
  if (second->pid() != first.pid()) GTEST_SKIP() << "other processes took the pid first, 20 times";
  auto after = identityOf(second->pid(), source);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_NE(after->startTime, before->startTime);
}

// The processes connected to a server are those holding the other end of a
// connection it accepted; a server it connected to as a client is not one.
TEST(HostProcesses, SocketPeersAreTheProcessesConnectedToAServer) {
  const std::string ours = "qelo-host-test-" + std::to_string(getpid());
  UnixListener listener(ours);
  ASSERT_TRUE(listener.ok());
  Child client({"python3", "-c",
                "import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.connect('\\0" + ours +
                    "')\nprint('ready',flush=True)\ntime.sleep(30)"});
  const std::string theirs = ours + "-other";
  Child server({"python3", "-c",
                "import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.bind('\\0" + theirs +
                    "')\ns.listen()\nprint('ready',flush=True)\nc=s.accept()\ntime.sleep(30)"});
  ASSERT_TRUE(client.ready() && server.ready());
  ASSERT_TRUE(listener.accept());
  UnixClient toServer(theirs);
  ASSERT_TRUE(toServer.ok());
  const auto source = procSource();
  std::set<int32_t> peers;
  const std::set<int32_t> among{client.pid(), server.pid(), int32_t(getppid())};
  ASSERT_TRUE(waitUntil([&] { return (peers = source.socketPeers(getpid(), among)).count(client.pid()) > 0; }));
  EXPECT_EQ(peers, (std::set<int32_t>{client.pid()}));
}

// Sandbox instance folders are believed only while they describe a live
// sandbox: its first process in a pid namespace of its own, started before
// the folder's info was written.
TEST(HostProcesses, OnlyLiveSandboxInstancesAreBelieved) {
  RuntimeFolder runtime;
  Child host({"sleep", "30"});
  Child sandbox({"unshare", "--pid", "--fork", "--kill-child", "sleep", "30"});
  int32_t inner = 0;
  ASSERT_TRUE(waitUntil([&] { return (inner = firstChildOf(sandbox.pid())) > 0; })) << "unshare did not start";
  const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  struct Case {
    const char* what;
    int32_t pid;
    std::optional<std::filesystem::file_time_type> writtenAt;  // absent: now
    bool believed;
  };
  const Case cases[] = {
      {"a sandbox's first process", inner, {}, true},
      {"a host process that got a stale folder's pid", host.pid(), {}, false},
      {"a sandboxed process started after the folder was written", inner, before, false},
      {"a pid no process has", 0x3FFFFFF0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime.instance("app.Case", c.pid, c.writtenAt);
    const auto sandboxes = procSource().sandboxes();
    ASSERT_EQ(sandboxes.size(), c.believed ? 1u : 0u);
    if (c.believed) {
      EXPECT_EQ(sandboxes[0].appId, "app.Case");
      EXPECT_EQ(sandboxes[0].firstPid, c.pid);
    }
  }
}

// The kernel's stat text: the name runs from the first '(' to the last ')',
// whatever it holds; a text not in that form is refused, never half read.
TEST(ProcStat, TheNameEndsAtTheLastParenthesis) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> name;  // absent: refused
    std::optional<uint64_t> ppid = std::nullopt;
  };
  const Case cases[] = {
      {"a plain name", "12 (sleep) S 7 12\n", "sleep", 7},
      {"spaces and parentheses", "12 (a (b) c) S 7 12\n", "a (b) c", 7},
      {"a name that forges the fields", "12 (x) S 99\n) S 7 12\n", "x) S 99\n", 7},
      {"an empty name", "12 () S 7\n", "", 7},
      {"no closing parenthesis", "12 (x S 7 12\n", std::nullopt},
      {"nothing after the name", "12 (x)\n", std::nullopt},
      {"no space after the name", "12 (x)S 7\n", std::nullopt},
      {"two spaces between fields", "12 (x) S  7\n", std::nullopt},
      {"a line feed among the fields", "12 (x) S 7\n12\n", std::nullopt},
      {"no pid", "(x) S 7\n", std::nullopt},
      {"a pid that is no number", "1a (x) S 7\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stat = parseStat(c.text);
    ASSERT_EQ(stat.has_value(), c.name.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->pid, 12);
    EXPECT_EQ(stat->name, *c.name);
    EXPECT_EQ(stat->fields.at(0), "S");
    EXPECT_EQ(stat->number(3), std::nullopt);  // the state is a letter
    EXPECT_EQ(stat->number(4), c.ppid);
    EXPECT_EQ(stat->number(40), std::nullopt);
  }
}

// Processes that name themselves to mislead a reader of /proc: each is read
// under its own pid with its own name, its parent is who really started it,
// and a pid forged into its name makes nobody its parent.
TEST(ProcStat, HostileNamesAreReadAsTheProcessSetThem) {
  Child call({"sleep", "30"});
  const std::string forged = std::to_string(call.pid());
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {
      {"a line feed", "line\nfeed"},
      {"a parenthesis and a forged parent", "x) S " + forged + "\n"},
      {"a forged parent without a line feed", "x) S " + forged + " 1"},
      {"a forged status line", "n\nNSpid:\t1"},
      {"escape bytes", "\x1b[31m\x1b]0;x\x07"},
      {"fifteen bytes", "fifteen-bytes-x"},
      {"a name cut to fifteen bytes", "a-name-of-twenty-byt"},
      {"invalid UTF-8", "bad\xFF\xFE utf8\xC3"},
      {"spaces and parentheses", "a (b) c"},
  };
  const auto source = procSource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child named({QELO_NAMED_PROCESS, c.name});
    const std::string ready = named.line();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const int32_t child = std::stoi(ready.substr(6));
    const std::string expected = c.name.substr(0, 15);
    for (const int32_t pid : {int32_t(named.pid()), child}) {
      auto p = source.one(pid);
      ASSERT_TRUE(p) << pid;
      EXPECT_EQ(p->pid, pid);
      EXPECT_EQ(p->shortName, expected);
      EXPECT_EQ(p->binary, "qelo_test_named_process");
      EXPECT_EQ(p->nsPids, (std::vector<int32_t>{pid}));
      EXPECT_NE(p->startTime, 0u);
      EXPECT_EQ(processName(pid), expected);
    }
    EXPECT_EQ(parentPid(named.pid()), uint32_t(getpid()));
    EXPECT_EQ(parentPid(child), uint32_t(named.pid()));
    // The child is the named process's, and never the forged parent's.
    EXPECT_TRUE(inFamily(familyRoots({named.pid()}, source), child, source, parentPid));
    EXPECT_FALSE(inFamily(familyRoots({call.pid()}, source), child, source, parentPid));
    EXPECT_FALSE(inFamily(familyRoots({call.pid()}, source), named.pid(), source, parentPid));
  }
}

// Whatever another program leaves in an instance folder in place of its
// files (a FIFO nobody writes, a link to an endless device, a file far
// larger than any instance's) is refused at once, and the instances beside
// it are still read.
TEST(HostProcesses, HostileInstanceFilesAreRefusedAtOnce) {
  namespace fs = std::filesystem;
  RuntimeFolder runtime;
  Child sandbox({"unshare", "--pid", "--fork", "--kill-child", "sleep", "30"});
  int32_t inner = 0;
  ASSERT_TRUE(waitUntil([&] { return (inner = firstChildOf(sandbox.pid())) > 0; })) << "unshare did not start";
  runtime.instance("app.Good", inner, {});
  const fs::path good = runtime.instances() / "1";
  const fs::path hostile = runtime.instances() / "2";
  const std::string info = "{\"child-pid\": " + std::to_string(inner) + "}";
  auto fifo = [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); };
  struct Case {
    const char* what;
    std::function<void()> make;  // fills the hostile folder
    std::multiset<std::string> appIds;
  };
  const Case cases[] = {
      {"bwrapinfo.json a FIFO", [&] { fifo(hostile / "bwrapinfo.json"); }, {"app.Good"}},
      {"bwrapinfo.json a link to /dev/zero",
       [&] { fs::create_symlink("/dev/zero", hostile / "bwrapinfo.json"); },
       {"app.Good"}},
      {"bwrapinfo.json a link to a good instance's",
       [&] { fs::create_symlink(good / "bwrapinfo.json", hostile / "bwrapinfo.json"); },
       {"app.Good"}},
      {"bwrapinfo.json of 100 MB, valid JSON",
       [&] {
         std::ofstream out(hostile / "bwrapinfo.json");
         out << info;
         out.close();
         fs::resize_file(hostile / "bwrapinfo.json", 100'000'000);  // NULs after the object
         std::ofstream(hostile / "info") << "[Application]\nname=app.Big\n";
       },
       {"app.Good"}},
      {"the instance folder a link to a good one", [&] { fs::create_symlink(good, hostile); }, {"app.Good"}},
      {"info a FIFO: an instance without an app id",
       [&] {
         std::ofstream(hostile / "bwrapinfo.json") << info;
         fifo(hostile / "info");
       },
       {"app.Good", ""}},
      {"info a link to /dev/zero",
       [&] {
         std::ofstream(hostile / "bwrapinfo.json") << info;
         fs::create_symlink("/dev/zero", hostile / "info");
       },
       {"app.Good", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hostile);
    if (std::string(c.what).find("folder a link") == std::string::npos) fs::create_directory(hostile);
    c.make();
    auto read = std::async(std::launch::async, [] { return procSource().sandboxes(); });
    if (read.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "reading the instances did not return";
      // Let a reader stuck on the FIFO go, so that the test can end.
      for (const char* name : {"bwrapinfo.json", "info"})
        if (int fd = open((hostile / name).c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
      continue;
    }
    std::multiset<std::string> appIds;
    for (const auto& s : read.get()) {
      EXPECT_EQ(s.firstPid, inner);
      appIds.insert(s.appId);
    }
    EXPECT_EQ(appIds, c.appIds);
  }
}
