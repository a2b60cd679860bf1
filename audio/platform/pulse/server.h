// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/host/host_processes.h"
#include "audio/platform/server/microphone_choice.h"
#include "audio/platform/pulse/paced_loop.h"

namespace qelo::platform::pulse {

struct ClientEntry {
  uint32_t index = PA_INVALID_INDEX;
  host::RelayedClientFacts facts;
  // The host process behind the client, resolved once when it first says
  // which process it is.
  std::optional<int32_t> hostPid;
  bool disowned = false;  // changed the process it claims: nobody's for good
};

struct SinkInputEntry {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
};

struct SourceOutputEntry {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
};

struct SourceEntry {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  uint32_t monitorOfSink = PA_INVALID_INDEX;  // a sink's monitor when valid
  std::string driver;                         // the module that made it, e.g. module-null-source.c
  uint32_t rate = 0;
  uint32_t channels = 0;
};

struct SinkEntry {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitorSource;
};

enum class Change { graph, defaults, lost };

// The one connection to a PulseAudio server: a main loop on a thread of its
// own, connected on first need, and a mirror of the server's clients, streams and devices,
// kept current through its subscription events.
//
// Everything here, and every stream made on this context, is guarded by the
// loop's lock: callers hold a Lock. Watchers and stream callbacks run on the
// loop thread, which holds it.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  class Lock {
   public:
    explicit Lock(Server& s) : loop_(s.loop_) { loop_.lock(); }
    ~Lock() { loop_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PacedLoop& loop_;
  };
  // The loop's lock, taken and given back by hand where a scope cannot hold a Lock.
  void lock() { loop_.lock(); }
  void unlock() { loop_.unlock(); }

  // Lock held. Connects when there is no live connection (waiting at most
  // a few seconds for the server to answer); true when there is one.
  bool ensure();
  // Lock held. A round trip: the mirror holds what the server had when the
  // call was made. False when the connection is gone.
  bool sync();
  bool connected() const { return context_ != nullptr && !lost_; }
  uint64_t generation() const { return generation_; }
  pa_context* context() const { return context_; }
  PacedLoop& loop() { return loop_; }
  // Lock held. Blocks until the loop signals (a stream's or operation's
  // callback calls signal()).
  void wait() { loop_.wait(); }
  void signal() { loop_.signal(); }

  const std::map<uint32_t, ClientEntry>& clients() const { return clients_; }
  const std::map<uint32_t, SinkInputEntry>& sinkInputs() const { return sinkInputs_; }
  const std::map<uint32_t, SourceOutputEntry>& sourceOutputs() const { return sourceOutputs_; }
  const std::map<uint32_t, SourceEntry>& sources() const { return sources_; }
  const std::map<uint32_t, SinkEntry>& sinks() const { return sinks_; }
  const SourceEntry* sourceByName(const std::string& name) const;
  const std::string& defaultSourceName() const { return defaultSource_; }
  uint32_t ownClient() const { return ownClient_; }
  // The host process of a client; absent when it cannot be told for sure.
  std::optional<int32_t> processOf(uint32_t client) const;
  const host::ProcessSource& processSource() const { return processes_; }

  using Watcher = std::function<void(Change)>;
  // Lock held. Runs on the loop thread, lock held, after each change of the
  // mirror and once when the connection is lost.
  uint64_t watch(Watcher watcher);
  void unwatch(uint64_t token);

 private:
  struct Callbacks;
  friend struct Callbacks;

  void teardown();
  void notify(Change change);
  void resolveClient(ClientEntry& client);
  void queryAll();
  void track(pa_operation* op);

  const host::ProcessSource processes_ = host::procSource();
  PacedLoop loop_{"qelo-pulse"};
  pa_context* context_ = nullptr;
  bool lost_ = false;
  bool ready_ = false;
  bool failed_ = false;
  uint64_t generation_ = 0;
  int32_t serverPid_ = 0;  // the server's host pid, from the kernel; 0 when unknown
  uint32_t ownClient_ = PA_INVALID_INDEX;

  std::map<uint32_t, ClientEntry> clients_;
  std::map<uint32_t, SinkInputEntry> sinkInputs_;
  std::map<uint32_t, SourceOutputEntry> sourceOutputs_;
  std::map<uint32_t, SourceEntry> sources_;
  std::map<uint32_t, SinkEntry> sinks_;
  std::string defaultSource_;
  std::string defaultSink_;

  uint64_t nextWatch_ = 1;
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers_;
};

// What a source is: a sink's monitor, a dummy (the null source), or a
// capture device.
server::SourceKind kindOf(const SourceEntry& source);

// The host pid of the process serving a PulseAudio server string's unix
// socket ("unix:/path", "/path", with or without a "{machine}" prefix), from
// the kernel's peer credentials; absent for other transports.
std::optional<int32_t> serverPidOf(const std::string& server);

}  // namespace qelo::platform::pulse
