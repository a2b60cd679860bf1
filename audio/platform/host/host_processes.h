// SPDX-License-Identifier: MIT
#pragma once

// Host processes behind an audio server's clients.
//
// A server knows a client by two pids that can both mislead: the pid its
// socket peer has (`pipewire.sec.pid`), which for a PulseAudio client is the
// pulse server that relays it, and the pid the application reports for
// itself (`application.process.id`), which inside a sandbox is a pid of the
// sandbox's own namespace and which any client may set to anything. Only
// what the kernel vouches for is believed: the socket peer of a native
// client; for a relayed client, its claim only when the relay is a real
// pulse server and the claimed process holds a connection to it.
//
// Both the PipeWire backend (pipewire-pulse's relayed clients) and a
// backend on the PulseAudio daemon itself resolve their clients here.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qelo::platform::host {

struct HostProcess {
  int32_t pid = 0;
  // NSpid of /proc/PID/status: the pid in each pid namespace from ours down
  // to the process's own; one entry for a process of our namespace.
  std::vector<int32_t> nsPids;
  uint64_t pidNamespace = 0;  // inode of /proc/PID/ns/pid, 0 when unreadable
  std::string binary;         // executable's file name, else the short name
  // Field 22 of /proc/PID/stat, clock ticks after boot: with the pid, what
  // tells this process from a later one that gets the same pid.
  uint64_t startTime = 0;
  std::string shortName;  // the kernel's name as the process set it (any byte but NUL), at most 15 bytes
};

// One process for its whole life: a later process with the same pid is
// someone else.
struct ProcessIdentity {
  int32_t pid = 0;
  uint64_t startTime = 0;
  bool operator==(const ProcessIdentity&) const = default;
  auto operator<=>(const ProcessIdentity&) const = default;
};

// A running sandbox of the desktop's application sandboxing: one folder
// under $XDG_RUNTIME_DIR/.flatpak per instance, believed only when its
// first process lives in a pid namespace other than ours and started before
// the folder's bwrapinfo.json was written (a stale folder whose pid has been
// reused names somebody else).
struct SandboxInstance {
  std::string appId;
  int32_t firstPid = 0;  // host pid of the sandbox's first process
  uint64_t pidNamespace = 0;
};

// What the PipeWire daemon says about a client.
struct ClientFacts {
  std::optional<int32_t> securityPid;  // pipewire.sec.pid: the socket peer, from the kernel
  std::optional<int32_t> processId;    // application.process.id: the client's own claim
  std::optional<std::string> binary;   // application.process.binary: the client's own claim
  bool sandboxed = false;              // pipewire.access=flatpak
  std::optional<std::string> sandboxAppId;
};

// What a PulseAudio server (the daemon, or pipewire-pulse) says about one of
// its clients: all of it is the client's own claim.
struct RelayedClientFacts {
  std::optional<int32_t> processId;   // application.process.id, in the client's pid namespace
  std::optional<std::string> binary;  // application.process.binary, as the client library sent it
  bool sandboxed = false;             // the server marked it as a sandbox's client
  std::optional<std::string> sandboxAppId;
};

// Where the resolution reads from; /proc, the kernel's socket table and the
// runtime folder in production, tables in tests.
struct ProcessSource {
  std::function<std::optional<HostProcess>(int32_t pid)> one;
  // The processes whose pid in their own namespace is the given one.
  std::function<std::vector<HostProcess>(int32_t innerPid)> withInnerPid;
  std::function<std::vector<SandboxInstance>()> sandboxes;
  // Those of the given host pids whose processes hold a socket connected to
  // one of the server's sockets: for a pulse server, its clients' processes.
  // Asked about a few candidates rather than every process, as it runs while
  // a new stream waits to be linked.
  std::function<std::set<int32_t>(int32_t server, const std::set<int32_t>& among)> socketPeers;
};

// Whether a process is a PulseAudio server whose word about its clients is
// worth checking: its executable (as the kernel reports it) is the
// PulseAudio daemon or the PipeWire daemon, which pipewire-pulse is.
bool isPulseServer(const HostProcess& process);

// The host pid of the process behind a PipeWire client; absent when it
// cannot be told for sure (never a guess). A client whose socket peer is not
// a pulse server is native: its socket peer is its process, whatever it
// claims. A client relayed by a pulse server is resolved by
// relayedHostPid(); the relay itself is never anyone's process.
std::optional<int32_t> hostPidOf(const ClientFacts& client, const ProcessSource& source);

// The host pid of a client relayed by the pulse server `relay` (the server's
// host pid: the socket peer of the connection to it): the one process whose
// pid, in its own namespace, is the claimed one, whose executable name is
// the claimed one as the client library sends it (invalid UTF-8 filtered),
// that runs in the claimed sandbox instance if any, and that holds a socket
// connected to the relay. Absent when the relay is no pulse server, when the
// claim names no pid, or when no process or more than one fits (two copies
// of one sandboxed application that both play are told apart by nothing the
// server reports).
std::optional<int32_t> relayedHostPid(const RelayedClientFacts& client, int32_t relay, const ProcessSource& source);

// Whether an executable name as read from the system is the one a client
// library reported: the same bytes, the kernel's 15-byte short name of it,
// or the name with each byte that is not valid UTF-8 replaced by '_', as
// libpulse sends it.
bool binaryMatches(const std::string& actual, const std::string& reported);

// The identity of a live process; absent when no process has that pid.
std::optional<ProcessIdentity> identityOf(int32_t pid, const ProcessSource& source);

// Whether two host processes run in one sandbox instance (not merely both on
// the host).
bool sameSandbox(int32_t a, int32_t b, const ProcessSource& source);

// The application id of the sandbox instance a host process runs in.
std::optional<std::string> sandboxAppIdOf(int32_t pid, const ProcessSource& source);

// The executable name as /proc gives it, without the " (deleted)" that marks
// a file replaced since it was started (a package upgrade).
std::string withoutDeletedMark(std::string path);

// Reads /proc, the kernel's unix socket table and $XDG_RUNTIME_DIR/.flatpak.
ProcessSource procSource();

}  // namespace qelo::platform::host
