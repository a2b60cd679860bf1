// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/base/log.h"

namespace qelo::platform::pulse {

namespace {

// How long a server may take to accept our connection.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;

// A property counts only when the whole text is a positive decimal number that fits in 32 bits:
// "1234" gives 1234, while "12a" (strtol stops at the a), "0", "-5", an empty text and a missing
// key all give nullopt.
std::optional<int32_t> intProperty(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > INT32_MAX) return std::nullopt;
  return int32_t(n);
}

// Unlike intProperty, an empty value is kept: only a missing key, or no property list at all, is
// absent.
std::optional<std::string> stringProperty(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Strips the server string down to a socket path, connects there and asks the kernel who is at the
// other end. For example "{id}unix:/run/pulse/native" loses "{id}", then "unix:", and leaves
// "/run/pulse/native"; "tcp:host:4713" has no leading slash and ends as nullopt. The connection
// serves only this question and is closed at once.
std::optional<int32_t> serverPidOf(const std::string& server) {
  std::string path = server;
  if (!path.empty() && path[0] == '{') {
    auto close = path.find('}');
    if (close == std::string::npos) return std::nullopt;
    path.erase(0, close + 1);
  }
  if (path.rfind("unix:", 0) == 0) path.erase(0, 5);
  if (path.empty() || path[0] != '/') return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: addr is zeroed, so the byte after the copied path
  // stays as its terminating zero.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<int32_t> pid;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
    pid = cred.pid;
  close(fd);
  return pid;
}

// The C functions libpulse calls back on the loop thread, with the Server as data (the timeout
// gets a Deadline). Being nested, they may write the private mirror directly. List queries and
// single queries share the same functions: each call with an entry fills in one object, and a call
// with eol set or no entry ends the answer, by completion or by error, and changes nothing.
struct Server::Callbacks {
  static void state(pa_context* c, void* data) {
    auto* s = static_cast<Server*>(data);
    if (c != s->context_) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        s->ready_ = true;
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        s->failed_ = true;
        // Only a connection that had been ready can be lost, and it is reported once. A failure
        // while still connecting just sets failed_, which ensure() turns into its return value.
        if (s->ready_ && !s->lost_) {
          s->lost_ = true;
          base::log(std::string("audio server: connection lost: ") + pa_strerror(pa_context_errno(c)));
          s->notify(Change::lost);
        }
        break;
      default:
        break;
    }
    // Wakes ensure() and sync(), which wait for these flags to change.
    s->signal();
  }

  // Lives on the stack of ensure(), which frees the timer before it returns, so the callback
  // cannot run with a dead pointer.
  struct Deadline {
    Server* server;
    bool passed = false;
  };
  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* d = static_cast<Deadline*>(data);
    d->passed = true;
    d->server->signal();
  }

  static void client(pa_context*, const pa_client_info* i, int eol, void* data) {
    auto* s = static_cast<Server*>(data);
    if (eol || !i) return;
    host::RelayedClientFacts facts;
    facts.processId = intProperty(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    facts.binary = stringProperty(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    auto [it, added] = s->clients_.try_emplace(i->index);
    ClientEntry& e = it->second;
    // A known client whose pid and binary are unchanged stops here, so other property changes do
    // not wake the watchers.
    if (!added && e.facts.processId == facts.processId && e.facts.binary == facts.binary) return;
    e.index = i->index;
    // The server makes a client when its socket connects; what it says about
    // itself comes a moment later, naming its process by a pid in its own
    // namespace.
    e.process.update(facts.processId.has_value(), false, [&]() -> std::optional<int32_t> {
      // Without the server's own pid there is no namespace to translate the client's pid from, so
      // the client stays without a process.
      if (s->serverPid_ == 0) return std::nullopt;
      return host::relayedHostPid(facts, s->serverPid_, s->processes_);
    });
    // Moved only after the update: the lambda above reads facts by reference.
    e.facts = std::move(facts);
    s->notify(Change::graph);
  }

  static void sinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
    auto* s = static_cast<Server*>(data);
    if (eol || !i) return;
    // New and changed streams take the same path: the whole entry is replaced, so a stream moved
    // to another sink simply shows the new sink here.
    s->sinkInputs_[i->index] = SinkInputEntry{i->index, i->client, i->sink};
    s->notify(Change::graph);
  }

  static void sourceOutput(pa_context*, const pa_source_output_info* i, int eol, void* data) {
    auto* s = static_cast<Server*>(data);
    if (eol || !i) return;
    s->sourceOutputs_[i->index] = SourceOutputEntry{i->index, i->client, i->source, i->corked != 0};
    s->notify(Change::graph);
  }

  static void source(pa_context*, const pa_source_info* i, int eol, void* data) {
    auto* s = static_cast<Server*>(data);
    if (eol || !i) return;
    SourceEntry e;
    e.index = i->index;
    // The strings belong to libpulse and may be null; they are copied, with null stored as an
    // empty string.
    e.name = i->name ? i->name : "";
    e.monitorOfSink = i->monitor_of_sink;
    e.driver = i->driver ? i->driver : "";
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    s->sources_[i->index] = std::move(e);
    s->notify(Change::graph);
  }

  static void sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    auto* s = static_cast<Server*>(data);
    if (eol || !i) return;
    s->sinks_[i->index] =
        SinkEntry{i->index, i->name ? i->name : "", i->monitor_source_name ? i->monitor_source_name : ""};
    s->notify(Change::graph);
  }

  static void serverInfo(pa_context*, const pa_server_info* i, void* data) {
    auto* s = static_cast<Server*>(data);
    if (!i) return;
    std::string source = i->default_source_name ? i->default_source_name : "";
    std::string sink = i->default_sink_name ? i->default_sink_name : "";
    // A server event can come for other reasons than a new default, so watchers hear of it only
    // when one of the two names differs.
    if (source == s->defaultSource_ && sink == s->defaultSink_) return;
    s->defaultSource_ = std::move(source);
    s->defaultSink_ = std::move(sink);
    s->notify(Change::defaults);
  }

  // A subscription event carries only a kind and an index. A removal is applied to the mirror at
  // once; for a new or changed object the details are asked for, and the mirror changes when that
  // answer reaches the matching callback.
  static void event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* data) {
    auto* s = static_cast<Server*>(data);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    auto drop = [&](auto& map) {
      // An object that vanished before its details arrived was never in the map, and its removal
      // is then no news to anyone.
      if (map.erase(index)) s->notify(Change::graph);
    };
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed)
          drop(s->clients_);
        else
          s->track(pa_context_get_client_info(c, index, client, s));
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed)
          drop(s->sinkInputs_);
        else
          s->track(pa_context_get_sink_input_info(c, index, sinkInput, s));
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed)
          drop(s->sourceOutputs_);
        else
          s->track(pa_context_get_source_output_info(c, index, sourceOutput, s));
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
          drop(s->sources_);
        else
          s->track(pa_context_get_source_info_by_index(c, index, source, s));
        break;
      case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed)
          drop(s->sinks_);
        else
          s->track(pa_context_get_sink_info_by_index(c, index, sink, s));
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        s->track(pa_context_get_server_info(c, serverInfo, s));
        break;
      default:
        break;
    }
  }
};

Server::Server() = default;

Server::~Server() {
  // The lock ends with this body, before the loop it belongs to is destroyed as a member.
  Lock lock(*this);
  teardown();
  watchers_.clear();
}

// Gives up our reference only: the operation still runs and calls back. Null, from a request that
// could not be made, is accepted.
void Server::track(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

void Server::teardown() {
  if (!context_) return;
  // The callbacks are taken off first, so that disconnecting on purpose is not reported as a lost
  // connection.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  // The indexes mean nothing on another connection, so the mirror is emptied with it. Watchers are
  // not told.
  clients_.clear();
  sinkInputs_.clear();
  sourceOutputs_.clear();
  sources_.clear();
  sinks_.clear();
  defaultSource_.clear();
  defaultSink_.clear();
  ownClient_ = PA_INVALID_INDEX;
  serverPid_ = 0;
}

// Returns at once on a live connection. Otherwise it drops what is left of the old one, connects,
// waits for ready, failure or the deadline, then subscribes and fills the mirror. Lock held.
bool Server::ensure() {
  if (connected()) return true;
  // After a loss the old context and its mirror are still here, since the state callback only
  // marks them; they go now.
  teardown();
  lost_ = false;
  ready_ = false;
  failed_ = false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "qelo-audio");
  context_ = pa_context_new_with_proplist(loop_.api(), "qelo-audio", props);
  pa_proplist_free(props);
  if (!context_) return false;
  pa_context_set_state_callback(context_, &Callbacks::state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    teardown();
    return false;
  }
  // A server that accepts the socket but never answers must not hold the
  // caller for good.
  Callbacks::Deadline deadline{this};
  pa_mainloop_api* api = loop_.api();
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, &Callbacks::timeout, &deadline);
  while (!ready_ && !failed_ && !deadline.passed) wait();
  if (timer) api->time_free(timer);
  // A passed deadline shows as neither ready nor failed and is handled as a failure.
  if (!ready_ || failed_) {
    teardown();
    return false;
  }
  // Counts the connections that became ready, so a holder of an older number can tell that its
  // indexes are stale.
  ++generation_;
  ownClient_ = pa_context_get_index(context_);
  // Set before the queries below, because the client answers need it to resolve their processes.
  if (const char* name = pa_context_get_server(context_)) serverPid_ = serverPidOf(name).value_or(0);
  if (serverPid_ == 0) base::log("audio server: its process is unknown; its clients are nobody's");
  // Subscribed before the first listing: a change made between the two then still brings an event,
  // where the reverse order would miss it.
  pa_context_set_subscribe_callback(context_, &Callbacks::event, this);
  track(pa_context_subscribe(context_,
                             pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                             nullptr, nullptr));
  queryAll();
  // Waits for the listings, so the mirror is filled when the caller sees true.
  return sync();
}

void Server::queryAll() {
  track(pa_context_get_server_info(context_, &Callbacks::serverInfo, this));
  track(pa_context_get_client_info_list(context_, &Callbacks::client, this));
  track(pa_context_get_sink_info_list(context_, &Callbacks::sink, this));
  track(pa_context_get_source_info_list(context_, &Callbacks::source, this));
  track(pa_context_get_sink_input_info_list(context_, &Callbacks::sinkInput, this));
  track(pa_context_get_source_output_info_list(context_, &Callbacks::sourceOutput, this));
}

bool Server::sync() {
  if (!connected()) return false;
  // Replies come in the order of the requests: once this one is in, so is
  // every answer asked for before it.
  struct Round {
    Server* server;
    bool done = false;
  } round{this};
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info*, void* data) {
        auto* r = static_cast<Round*>(data);
        r->done = true;
        r->server->signal();
      },
      &round);
  // The wait ends on the answer, on a lost connection, or when the operation is no longer running
  // without having answered.
  if (!op) return false;
  while (!round.done && connected() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
  // round is on this stack: cancelling makes sure that a late answer does not write to it after
  // the return. On a finished operation it does nothing.
  pa_operation_cancel(op);
  pa_operation_unref(op);
  return round.done && connected();
}

// Searches by name, as the map is keyed by index. The pointer leads into the map: it holds until
// that source is removed or the connection torn down, so use it under the lock.
const SourceEntry* Server::sourceByName(const std::string& name) const {
  for (const auto& [index, s] : sources_)
    if (s.name == name) return &s;
  return nullptr;
}

// Absent both for a client not in the mirror and for one whose process is not resolved.
std::optional<int32_t> Server::processOf(uint32_t client) const {
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  return it->second.process.hostPid();
}

}  // namespace qelo::platform::pulse
