// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/host/host_processes.h"
#include "audio/platform/pulse/paced_loop.h"
#include "audio/platform/server/claimed_process.h"
#include "audio/platform/server/microphone_choice.h"
#include "audio/platform/server/sound_server.h"

namespace qelo::platform::pulse {

struct ClientEntry {
  uint32_t index = PA_INVALID_INDEX;
  host::RelayedClientFacts facts;
  // The host process behind the client, resolved once when it first says
  // which process it is.
  server::ClaimedProcess process;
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

using server::Change;

// The one connection to a PulseAudio server: a main loop on a thread of its
// own, connected on first need, and a mirror of the server's clients, streams and devices,
// kept current through its subscription events; the sound server the
// platform holds.
//
// Everything here, and every stream made on this context, is guarded by the
// loop's lock: callers hold a Lock. Watchers and stream callbacks run on the
// loop thread, which holds it.
class Server final : public server::SoundServer, public std::enable_shared_from_this<Server> {
 public:
  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void lock() override { loop_.lock(); }
  void unlock() override { loop_.unlock(); }

  // Waits at most a few seconds for the server to answer.
  bool ensure() override;
  bool sync() override;
  bool connected() const override { return context_ != nullptr && !lost_; }
  uint64_t generation() const override { return generation_; }

  // The server's facts (pulse_platform.cpp).
  std::set<int32_t> connectedPids() const override;
  bool recordsInput(int32_t pid) const override;
  std::optional<std::string> vouchedAppId(int32_t pid) const override;
  // The server lets every client record every monitor: wherever it answers,
  // recording what others play is granted.
  server::Consent consentAnswer() override;
  std::shared_ptr<InputEngine> makeInputEngine(std::shared_ptr<server::ObserverHub> hub,
                                               std::optional<std::string> named) override;
  std::vector<InputSource> inputSources() override;  // source_list.cpp

  // The taps' devices (tap_device.cpp).
  std::unique_ptr<server::AggregateDevice> newDevice() override;
  Status openDevice(server::AggregateDevice& device, const AggregateDeviceDescription& description) override;
  bool deviceAlive(const server::AggregateDevice& device) const override;
  bool deviceRunnable(const server::AggregateDevice& device) const override;
  void handOverLast(server::AggregateDevice& device) override;
  void deviceLost(server::AggregateDevice& device) override;
  void releaseDevice(server::AggregateDevice& device) override;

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
  const host::ProcessSource& processSource() const override { return processes_; }

  uint64_t watch(server::Watcher watcher) override { return watchers_.add(std::move(watcher)); }
  void unwatch(uint64_t token) override { watchers_.remove(token); }

 private:
  struct Callbacks;
  friend struct Callbacks;

  void teardown();
  void notify(Change change) { watchers_.notify(change); }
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

  server::Watchers watchers_;
};

// What a source is: a sink's monitor, a dummy (the null source), or a
// capture device.
server::SourceKind kindOf(const SourceEntry& source);

// The host pid of the process serving a PulseAudio server string's unix
// socket ("unix:/path", "/path", with or without a "{machine}" prefix), from
// the kernel's peer credentials; absent for other transports.
std::optional<int32_t> serverPidOf(const std::string& server);

}  // namespace qelo::platform::pulse
