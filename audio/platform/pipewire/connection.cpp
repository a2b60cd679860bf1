// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/connection.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/base/log.h"
#include "audio/dispatch/thread_name.h"
#include "audio/platform/pipewire/library_version.h"

namespace qelo::platform::pipewire {

namespace {

// Mirrors the daemon's nodes, ports, clients, links and default devices in maps, and passes
// changes on through notify. ensure() connects and listens to the registry; its events fill the
// maps and bind proxies, whose own events then complete the entries. The lookups read the mirror
// and ask the daemon nothing. Events run on the loop thread under the loop's lock, so callers on
// other threads must hold that lock. A lost core is torn down by an event on the loop's next turn
// or by the next ensure(), whichever comes first. A round trip waits at most two seconds.
constexpr int64_t kSyncTimeoutNs = 2'000'000'000;

// Copies the value, because the dictionary belongs to the event that delivered it. A null
// dictionary counts as a missing key.
std::optional<std::string> stringProperty(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

// The whole string has to be a number: "48" gives 48, while "48k", an empty string or a value
// beyond int32 gives nothing.
std::optional<int32_t> intProperty(const spa_dict* props, const char* key) {
  auto v = stringProperty(props, key);
  if (!v) return std::nullopt;
  int32_t out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return out;
}

// With the search start fixed at 0, rfind tries only the beginning of the string instead of
// scanning it.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "default.audio.source" and its kin hold {"name": "..."}.
std::optional<std::string> defaultName(const char* value) {
  if (!value) return std::nullopt;
  // Exceptions are off, as this runs inside a C callback: malformed text yields a discarded value,
  // which is no object and so ends as nothing.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_object() && j.contains("name") && j["name"].is_string()) return j["name"].get<std::string>();
  return std::nullopt;
}

// The realtime module raises the data thread, where our capture callbacks
// run, to the priority the desktop grants (rtkit or an rtprio limit): without
// it they run at the priority of any other thread and miss graph cycles on a
// busy machine. Before 1.0 the library's default client configuration does
// not load it and the realtime one does; from 1.0 the default one loads it
// and the realtime one is a deprecated alias that only adds a warning.
pw_properties* clientConfig() {
  // Null properties leave the context on the library's default configuration.
  if (libraryGeneration() == LibraryGeneration::v1) return nullptr;
  return pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
}

}  // namespace

// A proxy bound to a global, with its listener; both go together.
struct Connection::Bound {
  Connection* connection = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  // Runs when the entry leaves bound_. The hook is memory of this object, so it has to come off
  // the proxy's listener list before that memory goes.
  ~Bound() {
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }
};

// Entry points for the C library. `data` is the Connection for the core, registry and lost events,
// and the Bound for events of a single global.
struct Connection::Callbacks {
  static void coreDone(void* data, uint32_t id, int seq) {
    auto* c = static_cast<Connection*>(data);
    // Only the answer to the latest round trip counts; a late one, for a sync that timed out, has
    // another sequence number and is ignored.
    if (id == PW_ID_CORE && seq == c->pendingSync_) {
      c->syncDone_ = true;
      pw_thread_loop_signal(c->loop_, false);
    }
  }

  static void coreError(void* data, uint32_t id, int /*seq*/, int res, const char* /*message*/) {
    auto* c = static_cast<Connection*>(data);
    // Errors on other objects, or with another code, leave the connection up; a broken pipe on the
    // core means the daemon is gone.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    // Set before the signal, so that a sync() woken by it sees the loss and gives up instead of
    // waiting for its deadline.
    c->lost_ = true;
    pw_thread_loop_signal(c->loop_, false);
    // Torn down from the loop's next turn: not from inside the core's own event.
    pw_loop_signal_event(c->loop(), c->lostEvent_);
  }

  static void nodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    auto it = b->connection->nodes_.find(b->id);
    if (it == b->connection->nodes_.end() || !info) return;
    NodeInfo& n = it->second;
    n.state = info->state;
    // An event that reports a state change leaves the properties out.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
      // Name, class and client keep what the registry announced when the properties lack them. The
      // application fields below are overwritten instead, so a missing key clears them.
      if (auto v = stringProperty(info->props, PW_KEY_NODE_NAME)) n.name = *v;
      if (auto v = stringProperty(info->props, PW_KEY_MEDIA_CLASS)) n.mediaClass = *v;
      if (auto v = intProperty(info->props, PW_KEY_CLIENT_ID)) n.clientId = uint32_t(*v);
      n.applicationId = stringProperty(info->props, PW_KEY_APP_ID);
      n.portalAppId = stringProperty(info->props, "pipewire.access.portal.app_id");
      n.factoryName = stringProperty(info->props, PW_KEY_FACTORY_NAME).value_or("");
      // From here on processOf answers for this node; before, its client id may be no more than
      // the registry's first announcement.
      n.propsKnown = true;
    }
    b->connection->notify(Change::graph);
  }

  static void nodeParam(void* data, int /*seq*/, uint32_t id, uint32_t /*index*/, uint32_t /*next*/,
                        const spa_pod* param) {
    auto* b = static_cast<Bound*>(data);
    auto it = b->connection->nodes_.find(b->id);
    if (it == b->connection->nodes_.end() || id != SPA_PARAM_Format || !param) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    // Formats other than raw audio carry no rate and channel count to read here, so the entry
    // keeps what it had.
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_audio_info_raw raw{};
    if (spa_format_audio_raw_parse(param, &raw) < 0) return;
    // A repeated format changes nothing in the mirror and wakes no one.
    if (it->second.formatRate == raw.rate && it->second.formatChannels == raw.channels) return;
    it->second.formatRate = raw.rate;
    it->second.formatChannels = raw.channels;
    b->connection->notify(Change::graph);
  }

  static void clientInfo(void* data, const pw_client_info* info) {
    auto* b = static_cast<Bound*>(data);
    auto it = b->connection->clients_.find(b->id);
    if (it == b->connection->clients_.end() || !info || !info->props) return;
    // Without this flag the event says nothing new about the properties, and the process need not
    // be looked up again.
    if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
    ClientInfo& client = it->second;
    host::ClientFacts facts;
    facts.securityPid = intProperty(info->props, PW_KEY_SEC_PID);
    facts.processId = intProperty(info->props, PW_KEY_APP_PROCESS_ID);
    facts.binary = stringProperty(info->props, PW_KEY_APP_PROCESS_BINARY);
    client.access = stringProperty(info->props, PW_KEY_ACCESS);
    facts.sandboxed = client.access.value_or("") == "flatpak";
    client.portalAppId = stringProperty(info->props, "pipewire.access.portal.app_id");
    facts.sandboxAppId = client.portalAppId;
    client.applicationId = stringProperty(info->props, PW_KEY_APP_ID);
    // The socket peer names the process once the properties came; a
    // relayed client names it by what it claims.
    const bool sameClaim = facts.securityPid == client.facts.securityPid && facts.processId == client.facts.processId;
    client.process.update(facts.securityPid.has_value(), sameClaim,
                          [&] { return host::hostPidOf(facts, b->connection->processes_); });
    // Stored last: the comparison above needs the previous facts, and the lookup lambda reads the
    // new ones by reference before they are moved away.
    client.facts = std::move(facts);
    b->connection->notify(Change::graph);
  }

  static int metadataProperty(void* data, uint32_t subject, const char* key, const char* /*type*/, const char* value) {
    auto* b = static_cast<Bound*>(data);
    Connection* c = b->connection;
    if (subject != PW_ID_CORE) return 0;
    // Engaged only while rereadDefaults waits. The key is noted even when its value is unchanged,
    // since what counts there is that the daemon still has it.
    if (c->reread_ && key) c->reread_->insert(key);
    bool changed = false;
    // Compares before it moves, so `changed` ends true only if a slot really took another value,
    // and several slots cleared together cause one notification.
    auto set = [&](std::optional<std::string>& slot, std::optional<std::string> v) {
      if (slot != v) changed = true;
      slot = std::move(v);
    };
    // A null key means that the subject's properties were all cleared. A null value for one key
    // clears just that slot, as defaultName returns nothing for it.
    if (!key) {
      set(c->defaultSource_, std::nullopt);
      set(c->configuredSource_, std::nullopt);
      set(c->defaultSink_, std::nullopt);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      set(c->defaultSource_, defaultName(value));
    } else if (std::strcmp(key, "default.configured.audio.source") == 0) {
      set(c->configuredSource_, defaultName(value));
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      set(c->defaultSink_, defaultName(value));
    }
    if (changed) c->notify(Change::defaults);
    return 0;
  }

  static void global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type, uint32_t /*version*/,
                     const spa_dict* props) {
    auto* c = static_cast<Connection*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      NodeInfo n;
      n.id = id;
      n.name = stringProperty(props, PW_KEY_NODE_NAME).value_or("");
      n.mediaClass = stringProperty(props, PW_KEY_MEDIA_CLASS).value_or("");
      n.clientId = uint32_t(intProperty(props, PW_KEY_CLIENT_ID).value_or(0));
      // In the map before the proxy is bound, because nodeInfo and nodeParam drop events for an id
      // they cannot find there.
      c->nodes_[id] = n;
      // Stream nodes for their process and state, devices for their format
      // (a sink's monitor can be the default source), and nodes without a
      // class for their process: a JACK client's node has none and plays
      // into a sink all the same.
      const bool device = startsWith(n.mediaClass, "Audio/Source") || startsWith(n.mediaClass, "Audio/Sink");
      // The device test is by prefix, so "Audio/Source/Virtual" counts. A "Video/Source" node
      // stays in the mirror but is not bound, so no info event completes it.
      if (startsWith(n.mediaClass, "Stream/") || device || n.mediaClass.empty()) {
        // Static because the listener keeps a pointer to the table, which must outlive the hook;
        // the other event tables here are static for the same reason.
        static const pw_node_events events = [] {
          pw_node_events e{};
          e.version = PW_VERSION_NODE_EVENTS;
          e.info = nodeInfo;
          e.param = nodeParam;
          return e;
        }();
        auto* b = c->bind(id, type, PW_VERSION_NODE);
        if (b) {
          pw_node_add_listener(reinterpret_cast<pw_node*>(b->proxy), &b->listener, &events, b);
          uint32_t ids[] = {SPA_PARAM_Format};
          // Only devices subscribe to the format, so streams and nodes without a class get no
          // nodeParam events from this.
          if (device) pw_node_subscribe_params(reinterpret_cast<pw_node*>(b->proxy), ids, 1);
        }
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      PortInfo p;
      p.id = id;
      p.nodeId = uint32_t(intProperty(props, PW_KEY_NODE_ID).value_or(0));
      p.output = stringProperty(props, PW_KEY_PORT_DIRECTION).value_or("") == "out";
      p.monitor = stringProperty(props, PW_KEY_PORT_MONITOR).value_or("") == "true";
      p.channel = stringProperty(props, PW_KEY_AUDIO_CHANNEL).value_or("");
      // The DSP format is a description such as "32 bit float mono audio"; a MIDI port's lacks the
      // word. Without the property the field keeps its default.
      if (auto dsp = stringProperty(props, PW_KEY_FORMAT_DSP)) p.audio = dsp->find("audio") != std::string::npos;
      c->ports_[id] = p;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      ClientInfo ci;
      ci.id = id;
      c->clients_[id] = ci;
      static const pw_client_events events = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = clientInfo;
        return e;
      }();
      if (auto* b = c->bind(id, type, PW_VERSION_CLIENT))
        pw_client_add_listener(reinterpret_cast<pw_client*>(b->proxy), &b->listener, &events, b);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      LinkInfo l;
      l.id = id;
      // An end the daemon does not name becomes 0, here and in the three fields below.
      l.outNode = uint32_t(intProperty(props, PW_KEY_LINK_OUTPUT_NODE).value_or(0));
      l.outPort = uint32_t(intProperty(props, PW_KEY_LINK_OUTPUT_PORT).value_or(0));
      l.inNode = uint32_t(intProperty(props, PW_KEY_LINK_INPUT_NODE).value_or(0));
      l.inPort = uint32_t(intProperty(props, PW_KEY_LINK_INPUT_PORT).value_or(0));
      c->links_[id] = l;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      // The session manager publishes several metadata objects; the default devices are in the one
      // with this name. The others are skipped without a notification.
      if (stringProperty(props, PW_KEY_METADATA_NAME).value_or("") != "default") return;
      c->bindDefaults(id);
    } else {
      // Globals of other types are not mirrored, so they must not reach the graph notification
      // below.
      return;
    }
    c->notify(Change::graph);
  }

  static void globalRemove(void* data, uint32_t id) {
    auto* c = static_cast<Connection*>(data);
    // Added rather than joined with ||, which would stop at the first hit: the four erases run
    // whatever each of them finds. A link's id gives 0 + 0 + 0 + 1, hence known.
    bool known = c->nodes_.erase(id) + c->ports_.erase(id) + c->clients_.erase(id) + c->links_.erase(id) > 0;
    c->foreignLogged_.erase(id);
    c->bound_.erase(id);
    // With the id gone, rereadDefaults returns false until another default metadata object
    // appears.
    if (id == c->defaultsId_) c->defaultsId_ = 0;
    if (known) c->notify(Change::graph);
  }

  static void lostEvent(void* data, uint64_t /*count*/) {
    auto* c = static_cast<Connection*>(data);
    // An ensure() may have come first: it tears down and reconnects, which clears lost_, or fails
    // and leaves no core. In both cases the event is stale.
    if (c->core_ && c->lost_) c->teardown();
  }
};

// bound_ owns the result, and its address holds until the id is erased or bound again. The caller
// adds the listener. Null means that nothing was stored.
Connection::Bound* Connection::bind(uint32_t id, const char* type, uint32_t version) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (!proxy) return nullptr;
  auto b = std::make_unique<Bound>();
  b->connection = this;
  b->id = id;
  b->proxy = proxy;
  auto* raw = b.get();
  bound_[id] = std::move(b);
  return raw;
}

void Connection::bindDefaults(uint32_t id) {
  static const pw_metadata_events events = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = Callbacks::metadataProperty;
    return e;
  }();
  defaultsId_ = id;
  if (auto* b = bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA))
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(b->proxy), &b->listener, &events, b);
}

// Binds the default metadata anew, so that the daemon sends its properties again, then unsets the
// defaults it no longer reports. It waits in sync(), so it must not run on the loop thread.
bool Connection::rereadDefaults() {
  if (!connected() || defaultsId_ == 0) return false;
  const uint32_t id = defaultsId_;
  bound_.erase(id);  // the old binding and its listener
  // Opened before the new binding, so that metadataProperty finds it for the first key that
  // arrives.
  reread_.emplace();
  bindDefaults(id);
  // The daemon answers our round trip once the new binding has had every
  // key, the session manager's reply included.
  const bool read = sync();
  std::set<std::string> reported = std::move(*reread_);
  reread_.reset();
  // The lock is released during the wait, so the metadata object may have been removed or replaced
  // meanwhile. An incomplete list of keys must not unset anything.
  if (!read || defaultsId_ != id) return false;
  bool changed = false;
  auto unsetUnlessReported = [&](const char* key, std::optional<std::string>& slot) {
    // Reported keys were already stored by metadataProperty. If only "default.audio.sink" came and
    // defaultSource_ holds "mic", the source is reset and the sink stays.
    if (reported.count(key) || !slot) return;
    slot.reset();
    changed = true;
  };
  unsetUnlessReported("default.audio.source", defaultSource_);
  unsetUnlessReported("default.configured.audio.source", configuredSource_);
  unsetUnlessReported("default.audio.sink", defaultSink_);
  if (changed) notify(Change::defaults);
  return true;
}

Connection::Connection(std::string remote) : remote_(std::move(remote)) {
  static std::once_flag once;
  // Library initialisation is per process, however many connections are made.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new(dispatch::threadName("pw-loop").c_str(), nullptr);
  {
    // The context starts the realtime thread that runs our streams' process
    // callbacks, and does not name it.
    dispatch::ScopedThreadName creator("pw-data");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), clientConfig(), 0);
  }
  // Added before the loop's thread starts, so no lock is needed yet. Connecting is left to
  // ensure().
  lostEvent_ = pw_loop_add_event(loop(), &Callbacks::lostEvent, this);
  pw_thread_loop_start(loop_);
}

Connection::~Connection() {
  {
    // Scoped so that the lock is released before the stop below, which joins a thread that needs
    // the lock to finish its turn.
    Lock lock(*this);
    teardown();
  }
  pw_thread_loop_stop(loop_);
  // The loop thread has ended, so no callback can run. Source and context go before the loop they
  // are attached to.
  pw_loop_destroy_source(loop(), lostEvent_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

pw_loop* Connection::loop() const { return pw_thread_loop_get_loop(loop_); }

bool Connection::ensure() {
  if (connected()) return true;
  // The loss was noticed but its event has not run yet; the old core has to go before another
  // takes its place.
  if (core_) teardown();
  // Null properties connect to the default daemon. Otherwise the connect call takes ownership of
  // them, so they are not freed here.
  pw_properties* props = remote_.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote_.c_str(), nullptr);
  core_ = pw_context_connect(context_, props, 0);
  if (!core_) return false;
  // Counts each core obtained, even one whose first round trips then fail.
  ++generation_;
  // Cleared before the round trips below, since sync() gives up while it is set.
  lost_ = false;
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Callbacks::coreDone;
    e.error = &Callbacks::coreError;
    return e;
  }();
  coreHook_ = std::make_unique<spa_hook>();
  pw_core_add_listener(core_, coreHook_.get(), &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Callbacks::global;
    e.global_remove = &Callbacks::globalRemove;
    return e;
  }();
  registryHook_ = std::make_unique<spa_hook>();
  pw_registry_add_listener(registry_, registryHook_.get(), &registryEvents, this);
  // The first round trip brings the globals, the second what was bound on them.
  if (!sync() || !sync()) {
    // A half-read mirror is not kept. Listeners hear Change::lost for this attempt too.
    teardown();
    return false;
  }
  return true;
}

// Waits until the daemon has handled what was sent before. The wait releases the lock, so events
// run and may change the maps: pointers into them must not be kept across it. Calling it from the
// loop thread would block the very events it waits for.
bool Connection::sync() {
  if (!connected()) return false;
  syncDone_ = false;
  // The lock is held from here until the wait, so coreDone cannot compare against a sequence
  // number not yet stored.
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  // An absolute time: wakeups for other reasons do not lengthen the total wait.
  pw_thread_loop_get_time(loop_, &deadline, kSyncTimeoutNs);
  while (!syncDone_ && !lost_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  return syncDone_ && !lost_;
}

// Does nothing without a core, so repeated calls are harmless.
void Connection::teardown() {
  if (!core_) return;
  lost_ = true;
  // Sent while the core still exists, so that listeners can let go of what they made on it before
  // it is disconnected.
  notify(Change::lost);
  // The proxies belong to the core, and disconnecting it would free them under their owners.
  bound_.clear();
  nodes_.clear();
  ports_.clear();
  clients_.clear();
  links_.clear();
  foreignLogged_.clear();
  defaultSource_.reset();
  configuredSource_.reset();
  defaultSink_.reset();
  defaultsId_ = 0;
  if (registry_) {
    spa_hook_remove(registryHook_.get());
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  spa_hook_remove(coreHook_.get());
  pw_core_disconnect(core_);
  core_ = nullptr;
}

// The pointer leads into the mirror: it ends with the node's removal or a teardown, so use it
// under the lock and look it up again after a wait.
const NodeInfo* Connection::node(uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Names need not be unique; the first match in the map's order wins.
const NodeInfo* Connection::nodeByName(const std::string& name) const {
  for (const auto& [id, n] : nodes_)
    if (n.name == name) return &n;
  return nullptr;
}

const ClientInfo* Connection::ownClient() const {
  if (!connected()) return nullptr;
  auto* client = reinterpret_cast<pw_proxy*>(pw_core_get_client(core_));
  if (!client) return nullptr;
  auto it = clients_.find(pw_proxy_get_bound_id(client));
  // Null as well when the registry has not announced our own client yet.
  return it == clients_.end() ? nullptr : &it->second;
}

void Connection::removeForeignLinks(uint32_t node, const std::function<bool(const LinkInfo&)>& ours) {
  if (!registry_ || node == 0) return;
  // Collected first, as erasing from links_ inside the loop over it would invalidate the iterator.
  std::vector<uint32_t> foreign;
  for (const auto& [id, l] : links_)
    if (l.inNode == node && !ours(l)) foreign.push_back(id);
  for (uint32_t id : foreign) {
    // A copy, because the log line below still needs it after the entry is erased.
    const LinkInfo l = links_[id];
    pw_registry_destroy(registry_, id);
    // Gone from the mirror now: the daemon's removal follows.
    links_.erase(id);
    // Links are removed each time but logged once per node: three foreign links into node 40 give
    // three removals and one line. The mark goes when the node does.
    if (foreignLogged_[node]) continue;
    foreignLogged_[node] = true;
    const NodeInfo* from = this->node(l.outNode);
    base::log("removed a link into our capture stream that we did not make (from node " + std::to_string(l.outNode) +
              (from && !from->name.empty() ? " \"" + from->name + "\"" : std::string()) + ")");
  }
}

std::optional<int32_t> Connection::processOf(const NodeInfo& node) const {
  // Nothing until the node's full properties have come and its client is in the mirror, so callers
  // should ask again after a graph change.
  if (!node.propsKnown) return std::nullopt;
  auto it = clients_.find(node.clientId);
  if (it == clients_.end()) return std::nullopt;
  return it->second.process.hostPid();
}

}  // namespace qelo::platform::pipewire
