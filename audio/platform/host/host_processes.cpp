// SPDX-License-Identifier: MIT
#include "audio/platform/host/host_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/base/unique_fd.h"
#include "audio/base/line_text.h"
#include "audio/platform/host/bounded_file.h"
#include "audio/platform/host/proc_info.h"

namespace qelo::platform::host {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// The kernel cuts a process's short name to this many characters.
constexpr size_t kShortNameLength = 15;

std::optional<int32_t> parsePid(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Field 22 of /proc/PID/stat, in clock ticks since boot; absent when the
// process is gone.
std::optional<uint64_t> startTimeOf(int32_t pid) { return statField(pid, 22); }

// A process's start time on the wall clock, in seconds: the kernel counts
// it in clock ticks on the boot-time clock.
double startWallTime(uint64_t startTicks) {
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double offset = double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) * 1e-9;
  return offset + double(startTicks) / double(sysconf(_SC_CLK_TCK));
}

std::optional<HostProcess> readProcess(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto status = readStatus(pid);
  if (!status) return std::nullopt;
  HostProcess p;
  p.pid = pid;
  if (auto nsPids = statusValue(*status, "NSpid")) {
    std::istringstream fields(*nsPids);
    std::string field;
    while (fields >> field)
      if (auto v = parsePid(field)) p.nsPids.push_back(*v);
  }
  // Kernels without pid namespaces have no NSpid line: one level.
  if (p.nsPids.empty()) p.nsPids.push_back(pid);
  // The name from stat, as the process set it: status shows it escaped.
  const auto stat = readStat(pid);
  const auto started = stat ? stat->number(22) : std::nullopt;
  if (!started) return std::nullopt;  // gone while we read
  p.startTime = *started;
  p.shortName = stat->name;
  p.pidNamespace = inodeOf(procPath(pid, "ns/pid"));
  if (auto path = executablePath(pid)) p.binary = baseName(*path);
  if (p.binary.empty()) p.binary = p.shortName;
  return p;
}

// Only a process of another namespace than /proc's can have an inner pid
// other than its own: the others are passed over on the inode of their
// namespace alone, which is what keeps this quick with hundreds of processes.
std::vector<HostProcess> readProcessesWithInnerPid(int32_t innerPid) {
  std::vector<HostProcess> out;
  const auto self = readProcess(int32_t(::getpid()));
  // Ours, when /proc shows the pids of our namespace (then our NSpid has one
  // entry); else every process is read.
  const uint64_t procNamespace = self && self->nsPids.size() == 1 ? self->pidNamespace : 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parsePid(e->d_name);
    if (!pid) continue;
    if (*pid != innerPid && procNamespace != 0 && inodeOf(procPath(*pid, "ns/pid")) == procNamespace) continue;
    if (auto p = readProcess(*pid); p && !p->nsPids.empty() && p->nsPids.back() == innerPid)
      out.push_back(std::move(*p));
  }
  ::closedir(dir);
  return out;
}

// The "name" of the [Application] group of an instance's info key file.
std::string applicationName(const std::string& keyFile) {
  std::istringstream in(keyFile);
  std::string line;
  bool inApplication = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      inApplication = line == "[Application]";
    else if (inApplication && line.rfind("name=", 0) == 0)
      return line.substr(5);
  }
  return {};
}

// What a sandbox instance folder holds is a few hundred bytes.
constexpr size_t kInstanceFileLimit = 64 * 1024;
// A desktop runs a handful of sandboxes; a folder with more entries than this
// (of any name) is read no further (the instances left out are nobody's).
constexpr size_t kInstanceLimit = 1024;

using FileDescriptor = base::UniqueFd;

class Directory {
 public:
  explicit Directory(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) ::close(fd);
  }
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  explicit operator bool() const { return dir_ != nullptr; }
  dirent* next() { return ::readdir(dir_); }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// A folder under `dirfd`, itself and not what a link there points to.
int openFolder(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::optional<SandboxInstance> readSandbox(int folder, uint64_t ours) {
  const auto written = readRegularFile(folder, "bwrapinfo.json", kInstanceFileLimit);
  if (!written) return std::nullopt;
  auto info = nlohmann::json::parse(written->bytes, nullptr, false);
  if (!info.is_object() || !info.contains("child-pid") || !info["child-pid"].is_number_integer()) return std::nullopt;
  const auto childPid = info["child-pid"].get<int64_t>();
  if (childPid <= 0 || childPid > INT32_MAX) return std::nullopt;
  SandboxInstance s;
  s.firstPid = int32_t(childPid);
  s.pidNamespace = inodeOf(procPath(s.firstPid, "ns/pid"));
  // The instance has ended, or its pid names a process of our own
  // namespace: a folder left behind whose pid went to someone else.
  if (s.pidNamespace == 0 || s.pidNamespace == ours) return std::nullopt;
  // The sandbox's first process starts before its folder is written; one
  // that started later took the pid of an instance that has ended. A clock
  // tick of slack for the kernel's resolution.
  const auto ticks = startTimeOf(s.firstPid);
  const auto& mtime = written->info.st_mtim;
  const double writtenAt = double(mtime.tv_sec) + double(mtime.tv_nsec) * 1e-9;
  if (!ticks || startWallTime(*ticks) > writtenAt + 2.0 / double(sysconf(_SC_CLK_TCK))) return std::nullopt;
  if (auto keyFile = readRegularFile(folder, "info", kInstanceFileLimit)) s.appId = applicationName(keyFile->bytes);
  return s;
}

std::vector<SandboxInstance> readSandboxes() {
  std::vector<SandboxInstance> out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return out;
  const FileDescriptor runtimeFolder(::open(runtime, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (runtimeFolder.get() < 0) return out;
  Directory root(openFolder(runtimeFolder.get(), ".flatpak"));
  if (!root) return out;
  const uint64_t ours = inodeOf("/proc/self/ns/pid");
  size_t seen = 0;
  while (dirent* e = root.next()) {
    if (++seen > kInstanceLimit) break;
    if (e->d_name[0] == '.') continue;
    const FileDescriptor folder(openFolder(root.fd(), e->d_name));
    if (folder.get() < 0) continue;
    if (auto s = readSandbox(folder.get(), ours)) out.push_back(std::move(*s));
  }
  return out;
}

// The name as libpulse sends it: each byte that starts no valid UTF-8
// sequence becomes '_'.
std::string filteredAsSent(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const base::Utf8Sequence seq = base::leadingUtf8Sequence(name);
    if (seq.wellFormed) {
      out.append(name.substr(0, seq.length));
      name.remove_prefix(seq.length);
    } else {
      // One byte at a time, not the maximal subpart: libpulse's own rule.
      out.push_back('_');
      name.remove_prefix(1);
    }
  }
  return out;
}

// One unix socket of the kernel's table: its peer, and whether it has a
// name (a socket accepted on a listening one carries the listener's name;
// the client's end of a connection normally has none).
struct UnixSocket {
  uint32_t peer = 0;
  bool named = false;
};

// Every unix socket of our network namespace, by inode, from sock_diag.
std::map<uint32_t, UnixSocket> unixSockets() {
  std::map<uint32_t, UnixSocket> out;
  FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return out;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_NAME;
  if (::send(fd.get(), &message, sizeof message, 0) != ssize_t(sizeof message)) return out;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return out;
      auto* entry = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      UnixSocket& socket = out[entry->udiag_ino];
      int attributesLength = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *entry));
      for (auto* a = reinterpret_cast<rtattr*>(entry + 1); RTA_OK(a, attributesLength);
           a = RTA_NEXT(a, attributesLength)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
          std::memcpy(&socket.peer, RTA_DATA(a), sizeof(uint32_t));
        else if (a->rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(a) > 0)
          socket.named = true;
      }
    }
  }
}

// The inodes of the sockets a process holds open.
std::set<uint32_t> socketsOf(int32_t pid) {
  std::set<uint32_t> out;
  const std::string folder = procPath(pid, "fd");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, size_t(n));
    constexpr std::string_view kSocket = "socket:[";
    if (link.substr(0, kSocket.size()) != kSocket || link.back() != ']') continue;
    link = link.substr(kSocket.size(), link.size() - kSocket.size() - 1);
    uint32_t inode = 0;
    auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (ec == std::errc() && end == link.data() + link.size()) out.insert(inode);
  }
  ::closedir(dir);
  return out;
}

// Those of `among` connected to the server `pid`: holding the other end of
// a connection the server accepted.
std::set<int32_t> readSocketPeers(int32_t pid, const std::set<int32_t>& among) {
  std::set<int32_t> out;
  const auto table = unixSockets();
  std::set<uint32_t> clientEnds;
  for (uint32_t inode : socketsOf(pid)) {
    auto it = table.find(inode);
    if (it != table.end() && it->second.named && it->second.peer != 0) clientEnds.insert(it->second.peer);
  }
  if (clientEnds.empty()) return out;
  for (int32_t other : among) {
    if (other == pid) continue;
    for (uint32_t inode : socketsOf(other)) {
      if (!clientEnds.count(inode)) continue;
      // A server-side end (named) is a listener's accepted socket, not a client.
      auto it = table.find(inode);
      if (it != table.end() && it->second.named) continue;
      out.insert(other);
      break;
    }
  }
  return out;
}

std::optional<SandboxInstance> sandboxOf(int32_t pid, const ProcessSource& source) {
  auto p = source.one(pid);
  if (!p || p->pidNamespace == 0) return std::nullopt;
  for (auto& s : source.sandboxes())
    if (s.pidNamespace == p->pidNamespace) return s;
  return std::nullopt;
}

}  // namespace

std::string withoutDeletedMark(std::string path) {
  if (path.size() > kDeletedMark.size() &&
      path.compare(path.size() - kDeletedMark.size(), std::string::npos, kDeletedMark.data(), kDeletedMark.size()) == 0)
    path.resize(path.size() - kDeletedMark.size());
  return path;
}

bool binaryMatches(const std::string& actual, const std::string& reported) {
  if (actual == reported) return true;
  const std::string sent = filteredAsSent(actual);
  if (sent == reported) return true;
  // Only the short name could be read: it is the reported name, cut.
  return actual.size() == kShortNameLength && reported.size() > kShortNameLength &&
         (reported.compare(0, kShortNameLength, actual) == 0 || reported.compare(0, sent.size(), sent) == 0);
}

bool isPulseServer(const HostProcess& process) {
  // pipewire-pulse is the PipeWire executable under another name (a link to
  // it on current versions), and some systems load the pulse service into
  // the daemon itself: a client whose socket peer is that executable is
  // relayed, never the daemon's own process. The executable is what the
  // kernel reports; the name a process was started under is its own choice.
  return process.binary == "pulseaudio" || process.binary == "pipewire" || process.binary == "pipewire-pulse";
}

std::optional<int32_t> hostPidOf(const ClientFacts& client, const ProcessSource& source) {
  const auto secPid = client.securityPid && *client.securityPid > 0 ? client.securityPid : std::nullopt;
  if (!secPid) return std::nullopt;
  auto peer = source.one(*secPid);
  if (!peer) return std::nullopt;
  // Native: the kernel's word, whatever the client says about itself.
  if (!isPulseServer(*peer)) return secPid;
  // The relay's own connection, or a relayed client without a usable pid:
  // nobody's, never the relay's.
  if (!client.processId || *client.processId <= 0 || client.processId == secPid) return std::nullopt;
  return relayedHostPid(RelayedClientFacts{client.processId, client.binary, client.sandboxed, client.sandboxAppId},
                        *secPid, source);
}

std::optional<int32_t> relayedHostPid(const RelayedClientFacts& client, int32_t relay, const ProcessSource& source) {
  if (!client.processId || *client.processId <= 0) return std::nullopt;
  auto server = source.one(relay);
  if (!server || !isPulseServer(*server)) return std::nullopt;
  std::vector<SandboxInstance> sandboxes;
  if (client.sandboxed) {
    for (auto& s : source.sandboxes())
      if (!client.sandboxAppId || s.appId.empty() || s.appId == *client.sandboxAppId) sandboxes.push_back(s);
    if (sandboxes.empty()) return std::nullopt;
  }
  std::set<int32_t> candidates;
  for (const auto& p : source.withInnerPid(*client.processId)) {
    if (p.nsPids.empty() || p.nsPids.back() != *client.processId || p.pid == relay) continue;
    if (client.binary && !client.binary->empty() && !binaryMatches(p.binary, *client.binary)) continue;
    if (client.sandboxed && std::none_of(sandboxes.begin(), sandboxes.end(),
                                         [&](const SandboxInstance& s) { return s.pidNamespace == p.pidNamespace; }))
      continue;
    candidates.insert(p.pid);
  }
  if (candidates.empty() || !source.socketPeers) return std::nullopt;
  const auto connected = source.socketPeers(relay, candidates);
  // Nobody's unless exactly one candidate is connected.
  if (connected.size() != 1) return std::nullopt;
  return *connected.begin();
}

std::optional<ProcessIdentity> identityOf(int32_t pid, const ProcessSource& source) {
  auto p = source.one(pid);
  if (!p) return std::nullopt;
  return ProcessIdentity{p->pid, p->startTime};
}

bool sameSandbox(int32_t a, int32_t b, const ProcessSource& source) {
  auto sa = sandboxOf(a, source);
  if (!sa) return false;
  auto pb = source.one(b);
  return pb && pb->pidNamespace == sa->pidNamespace;
}

std::optional<std::string> sandboxAppIdOf(int32_t pid, const ProcessSource& source) {
  auto s = sandboxOf(pid, source);
  if (!s || s->appId.empty()) return std::nullopt;
  return s->appId;
}

ProcessSource procSource() {
  return ProcessSource{readProcess, readProcessesWithInnerPid, readSandboxes, readSocketPeers};
}

}  // namespace qelo::platform::host
