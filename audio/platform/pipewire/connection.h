// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/host/host_processes.h"
#include "audio/platform/pipewire/pw_headers.h"
#include "audio/platform/server/claimed_process.h"
#include "audio/platform/server/sound_server.h"

namespace qelo::platform::pipewire {

// What the daemon tells us about a node, kept current from the registry.
struct NodeInfo {
  uint32_t id = 0;
  std::string name;
  std::string mediaClass;
  uint32_t clientId = 0;
  // Set once the daemon has sent the node's properties: until then the node
  // is nobody's, whatever its client.
  bool propsKnown = false;
  std::optional<std::string> applicationId;
  std::optional<std::string> portalAppId;
  // factory.name, from the node's own properties: "support.null-audio-sink"
  // makes the dummy devices.
  std::string factoryName;
  pw_node_state state = PW_NODE_STATE_CREATING;
  // The negotiated format of a source node; 0 while unknown.
  uint32_t formatRate = 0;
  uint32_t formatChannels = 0;
};

struct PortInfo {
  uint32_t id = 0;
  uint32_t nodeId = 0;
  bool output = false;
  bool monitor = false;
  // Carries audio: false for a port whose format.dsp names another medium
  // (a JACK client's MIDI ports).
  bool audio = true;
  std::string channel;  // audio.channel, e.g. FL, FR, MONO; empty on a JACK client's ports
};

struct LinkInfo {
  uint32_t id = 0;
  uint32_t outNode = 0, outPort = 0;
  uint32_t inNode = 0, inPort = 0;
};

struct ClientInfo {
  uint32_t id = 0;
  host::ClientFacts facts;
  // The host process behind the client, resolved once its properties came.
  server::ClaimedProcess process;
  std::optional<std::string> access;  // pipewire.access: how the daemon limits the client
  std::optional<std::string> applicationId;
  std::optional<std::string> portalAppId;
};

using server::Change;

// The one connection to the audio daemon: a thread loop, created and
// connected on first need, and a mirror of the daemon's registry; the sound
// server the platform holds.
//
// Everything here, and every PipeWire object made on this connection, is
// guarded by the loop's lock: callers hold a Lock. Watchers and the
// callbacks of streams run on the loop thread, which holds that lock.
class Connection final : public server::SoundServer, public std::enable_shared_from_this<Connection> {
 public:
  // remote: the daemon's socket name; empty means the environment's default.
  explicit Connection(std::string remote);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void lock() override { pw_thread_loop_lock(loop_); }
  void unlock() override { pw_thread_loop_unlock(loop_); }

  // Brings the registry mirror up to date before it returns.
  bool ensure() override;
  // Objects created before the call are in the mirror afterwards.
  bool sync() override;
  bool connected() const override { return core_ != nullptr && !lost_; }
  uint64_t generation() const override { return generation_; }

  // The server's facts (pipewire_platform.cpp).
  std::set<int32_t> connectedPids() const override;
  bool recordsInput(int32_t pid) const override;
  std::optional<std::string> vouchedAppId(int32_t pid) const override;
  // A client the daemon's access control does not restrict may record what
  // other clients play.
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

  pw_core* core() const { return core_; }
  // Our own client object on the daemon; absent before it is known.
  const ClientInfo* ownClient() const;
  pw_loop* loop() const;
  pw_thread_loop* threadLoop() const { return loop_; }

  const std::map<uint32_t, NodeInfo>& nodes() const { return nodes_; }
  const std::map<uint32_t, PortInfo>& ports() const { return ports_; }
  const std::map<uint32_t, ClientInfo>& clients() const { return clients_; }
  const std::map<uint32_t, LinkInfo>& links() const { return links_; }
  // Lock held. Destroys every link into `node` that `ours` does not claim:
  // a capture stream of ours records only what we linked into it. Logged
  // once per node.
  void removeForeignLinks(uint32_t node, const std::function<bool(const LinkInfo&)>& ours);
  const NodeInfo* node(uint32_t id) const;
  const NodeInfo* nodeByName(const std::string& name) const;
  const std::optional<std::string>& defaultSourceName() const { return defaultSource_; }
  // The source the user chose ("default.configured.audio.source"), which the
  // session manager follows whenever that source exists.
  const std::optional<std::string>& configuredSourceName() const { return configuredSource_; }
  const std::optional<std::string>& defaultSinkName() const { return defaultSink_; }
  // Lock held. Reads the defaults afresh, by binding the default metadata
  // again: while a client's binding of it waits for the session manager's
  // reply, the daemon passes a change on to none of the clients bound before
  // (seen on PipeWire 0.3.65 and 1.4.2), so the mirror can stay on a default
  // that is gone, for good. Keys the new binding does not report are unset.
  // False when the connection or the metadata is gone.
  bool rereadDefaults();
  // The host process a node belongs to: its client's, once both have said
  // who they are.
  std::optional<int32_t> processOf(const NodeInfo& node) const;
  const host::ProcessSource& processSource() const override { return processes_; }

  uint64_t watch(server::Watcher watcher) override { return watchers_.add(std::move(watcher)); }
  void unwatch(uint64_t token) override { watchers_.remove(token); }

 private:
  struct Bound;
  struct Callbacks;
  friend struct Callbacks;

  Bound* bind(uint32_t id, const char* type, uint32_t version);
  void bindDefaults(uint32_t id);
  void teardown();
  void notify(Change change) { watchers_.notify(change); }

  const std::string remote_;
  const host::ProcessSource processes_ = host::procSource();
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_source* lostEvent_ = nullptr;
  std::unique_ptr<spa_hook> coreHook_;
  std::unique_ptr<spa_hook> registryHook_;
  bool lost_ = false;
  uint64_t generation_ = 0;
  int pendingSync_ = -1;
  bool syncDone_ = false;

  std::map<uint32_t, NodeInfo> nodes_;
  std::map<uint32_t, PortInfo> ports_;
  std::map<uint32_t, ClientInfo> clients_;
  std::map<uint32_t, LinkInfo> links_;
  std::map<uint32_t, bool> foreignLogged_;            // by node: a foreign link was removed and logged
  std::map<uint32_t, std::unique_ptr<Bound>> bound_;  // proxies of bound globals, by global id
  std::optional<std::string> defaultSource_;
  std::optional<std::string> configuredSource_;
  std::optional<std::string> defaultSink_;
  uint32_t defaultsId_ = 0;  // the default metadata's global; 0 while unknown
  // While rereadDefaults waits: the keys the new binding reported.
  std::optional<std::set<std::string>> reread_;

  server::Watchers watchers_;
};

}  // namespace qelo::platform::pipewire
