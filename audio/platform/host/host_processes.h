// SPDX-License-Identifier: MIT
#pragma once

// Host processes behind the audio server's clients.
//
// The daemon knows a client by two pids that can both mislead: the pid its
// socket peer has in the daemon's pid namespace (`pipewire.sec.pid`), which
// for a PulseAudio client is the pulse server that relays it, and the pid
// the application reports for itself (`application.process.id`), which
// inside a sandbox is a pid of the sandbox's own namespace. This file maps
// them to the one pid that /proc, "processes" and "start" use.

#include <cstdint>
#include <functional>
#include <optional>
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
};

// A running sandbox of the desktop's application sandboxing: one folder
// under $XDG_RUNTIME_DIR/.flatpak per instance.
struct SandboxInstance {
  std::string appId;
  int32_t firstPid = 0;  // host pid of the sandbox's first process
  uint64_t pidNamespace = 0;
};

// What the daemon says about a client.
struct ClientFacts {
  std::optional<int32_t> securityPid;  // pipewire.sec.pid
  std::optional<int32_t> processId;    // application.process.id
  std::optional<std::string> binary;   // application.process.binary
  bool sandboxed = false;              // pipewire.access=flatpak
  std::optional<std::string> sandboxAppId;
};

// Where the resolution reads from; /proc and the runtime folder in
// production, tables in tests.
struct ProcessSource {
  std::function<std::optional<HostProcess>(int32_t pid)> one;
  std::function<std::vector<HostProcess>()> all;
  std::function<std::vector<SandboxInstance>()> sandboxes;
};

// The host pid of the process behind a client; absent when it cannot be
// told for sure (never a guess).
std::optional<int32_t> hostPidOf(const ClientFacts& client, const ProcessSource& source);

// Whether two host processes run in one sandbox instance (not merely both on
// the host).
bool sameSandbox(int32_t a, int32_t b, const ProcessSource& source);

// The application id of the sandbox instance a host process runs in.
std::optional<std::string> sandboxAppIdOf(int32_t pid, const ProcessSource& source);

// The executable name as /proc gives it, without the " (deleted)" that marks
// a file replaced since it was started (a package upgrade).
std::string withoutDeletedMark(std::string path);

// Reads /proc and $XDG_RUNTIME_DIR/.flatpak.
ProcessSource procSource();

}  // namespace qelo::platform::host
