// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/pipewire_platform.h"

#include <algorithm>
#include <cstring>

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/device.h"
#include "audio/platform/pipewire/input_engine.h"

namespace qelo::platform::pipewire {

namespace {

template <typename T>
std::vector<std::byte> bytesOf(const T& v) {
  std::vector<std::byte> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

}  // namespace

PipewirePlatform::PipewirePlatform(Options options)
    : options_(std::move(options)), observers_(std::make_shared<ObserverHub>()) {}

PipewirePlatform::~PipewirePlatform() {
  if (!connection_) return;
  Connection::Lock lock(*connection_);
  for (auto& [id, device] : devices_) {
    connection_->unwatch(device->watch);
    device->links.clear();
    device->stream.reset();
  }
  devices_.clear();
}

Connection& PipewirePlatform::connection() {
  std::lock_guard lock(connectionMutex_);
  if (!connection_) connection_ = std::make_shared<Connection>(options_.remote);
  return *connection_;
}

void PipewirePlatform::refreshProcesses() {
  Connection& c = *connection_;
  // Every process connected to the server, with or without a stream yet.
  std::set<int32_t> live;
  for (const auto& [id, client] : c.clients())
    if (client.hostPid) live.insert(*client.hostPid);
  std::erase_if(processObjects_, [&](const auto& entry) { return live.count(entry.first) == 0; });
  for (int32_t pid : live)
    if (!processObjects_.count(pid)) processObjects_[pid] = nextObject_++;
}

std::optional<int32_t> PipewirePlatform::pidOfObject(ObjectID object) const {
  for (const auto& [pid, id] : processObjects_)
    if (id == object) return pid;
  return std::nullopt;
}

Status PipewirePlatform::readValue(ObjectID object, const PropertyAddress& address,
                                   std::span<const std::byte> qualifier, std::vector<std::byte>& value, bool& isArray) {
  isArray = false;
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  Connection& c = connection();
  Connection::Lock lock(c);
  const Selector sel = address.selector;
  if (object == kSystemObject) {
    if (sel != kProcessObjectList && sel != kTranslatePidToProcess) return kStatusUnknownProperty;
    if (sel == kTranslatePidToProcess && qualifier.size() != sizeof(int32_t)) return kStatusBadQualifier;
    // A fresh view: processes that just opened a stream are listed.
    if (!c.ensure() || !c.sync()) return kStatusNoAudioServer;
    refreshProcesses();
    if (sel == kProcessObjectList) {
      std::vector<ObjectID> ids;
      for (const auto& [pid, id] : processObjects_) ids.push_back(id);
      std::sort(ids.begin(), ids.end());  // ids grow: the order in which processes appeared
      isArray = true;
      value.resize(ids.size() * sizeof(ObjectID));
      if (!ids.empty()) std::memcpy(value.data(), ids.data(), value.size());
    } else {
      int32_t pid = 0;
      std::memcpy(&pid, qualifier.data(), sizeof pid);
      auto it = processObjects_.find(pid);
      value = bytesOf(it == processObjects_.end() ? kNoObject : it->second);
    }
    return kNoError;
  }
  if (auto pid = pidOfObject(object)) {
    if (!c.connected()) return kStatusNoAudioServer;
    if (sel == kProcessPid) {
      value = bytesOf(*pid);
    } else if (sel == kProcessIsRunningInput) {
      uint32_t running = 0;
      for (const auto& [id, n] : c.nodes())
        if (n.mediaClass == "Stream/Input/Audio" && n.state == PW_NODE_STATE_RUNNING && c.processOf(n) == pid)
          running = 1;
      value = bytesOf(running);
    } else {
      return kStatusUnknownProperty;  // 'pbid' is read as a string
    }
    return kNoError;
  }
  if (auto t = taps_.find(object); t != taps_.end()) {
    if (sel != kTapFormat) return kStatusUnknownProperty;
    value = bytesOf(tapFormat().streamDescription());
    return kNoError;
  }
  if (auto d = devices_.find(object); d != devices_.end()) {
    if (sel != kDeviceIsAlive) return kStatusUnknownProperty;
    const Device& dev = *d->second;
    bool alive = dev.alive && c.connected() && c.generation() == dev.generation && dev.stream &&
                 dev.stream->state() != CaptureStream::State::failed;
    value = bytesOf(uint32_t(alive ? 1 : 0));
    return kNoError;
  }
  return kStatusUnknownObject;
}

Status PipewirePlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                             std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::vector<std::byte> value;
  bool isArray = false;
  Status s = readValue(object, address, qualifier, value, isArray);
  if (s == kNoError) outSize = uint32_t(value.size());
  return s;
}

Status PipewirePlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                         std::span<const std::byte> qualifier, uint32_t& ioSize,
                                         std::span<std::byte> data) {
  std::vector<std::byte> value;
  bool isArray = false;
  ioSize = 0;
  Status s = readValue(object, address, qualifier, value, isArray);
  if (s != kNoError) return s;
  size_t n = value.size();
  if (data.size() < n) {
    if (!isArray) return kStatusBadSize;
    n = data.size() / sizeof(ObjectID) * sizeof(ObjectID);
  }
  if (n) std::memcpy(data.data(), value.data(), n);
  ioSize = uint32_t(n);
  return kNoError;
}

Status PipewirePlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                           std::optional<std::string>& value) {
  value.reset();
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  Connection& c = connection();
  Connection::Lock lock(c);
  auto pid = pidOfObject(object);
  if (!pid) return kStatusUnknownObject;
  if (address.selector != kProcessBundleId) return kStatusUnknownProperty;
  if (!c.connected()) return kStatusNoAudioServer;
  // Only an id the system vouches for: the one the daemon's access control
  // recorded for a client it marked as sandboxed (a client may add
  // pipewire.* keys the daemon left unset, but not change pipewire.access),
  // else the id of the live sandbox instance the process runs in.
  // application.id is the client's own word and any client may name
  // another's.
  for (const auto& [id, client] : c.clients()) {
    if (client.hostPid != pid || client.access.value_or("") != "flatpak" || !client.portalAppId ||
        client.portalAppId->empty())
      continue;
    value = client.portalAppId;
    return kNoError;
  }
  value = host::sandboxAppIdOf(*pid, c.processSource());
  return kNoError;
}

Status PipewirePlatform::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                             dispatch::SerialQueue& queue, const Listener& listener) {
  if (!listener) return kStatusBadArgument;
  Connection& c = connection();
  Connection::Lock lock(c);
  if (!devices_.count(object)) return kStatusUnknownObject;
  if (address.selector != kDeviceIsAlive || address.scope != kScopeGlobal || address.element != kElementMain)
    return kStatusUnknownProperty;
  listeners_.push_back(ListenerEntry{object, address, &queue, listener, std::make_shared<std::atomic<bool>>(true)});
  return kNoError;
}

Status PipewirePlatform::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                dispatch::SerialQueue& queue, const Listener& listener) {
  Connection& c = connection();
  Connection::Lock lock(c);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
    return e.object == object && e.address == address && e.queue == &queue && e.listener == listener;
  });
  if (it == listeners_.end()) return kStatusUnknownListener;
  // A notice already queued for it must not run once it is removed.
  it->active->store(false);
  listeners_.erase(it);
  return kNoError;
}

std::shared_ptr<InputEngine> PipewirePlatform::makeInputEngine() {
  connection();
  std::shared_ptr<Connection> shared;
  std::optional<std::string> source;
  {
    std::lock_guard lock(connectionMutex_);
    shared = connection_;
    source = inputSource_;
  }
  return std::make_shared<PipewireInputEngine>(shared, observers_, std::move(source));
}

void PipewirePlatform::setInputSource(std::optional<std::string> name) {
  std::lock_guard lock(connectionMutex_);
  inputSource_ = std::move(name);
}

ObserverToken PipewirePlatform::addConfigurationChangeObserver(const std::shared_ptr<InputEngine>& engine,
                                                               std::function<void()> handler) {
  return observers_->add(engine, std::move(handler));
}

void PipewirePlatform::removeConfigurationChangeObserver(ObserverToken token) { observers_->remove(token); }

void PipewirePlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
  // Nothing to ask on this system: capture is always authorised.
  if (completion) completion(true);
}

ConsentService PipewirePlatform::loadConsentService() {
  auto answer = [this]() -> int32_t {
    Connection& c = connection();
    Connection::Lock lock(c);
    if (!c.ensure() || !c.sync()) return 2;
    const ClientInfo* self = c.ownClient();
    if (!self) return 2;
    // Without the access module every client is unrestricted.
    const std::string access = self->access.value_or("unrestricted");
    return access == "unrestricted" ? 0 : 1;
  };
  ConsentService service;
  service.preflight = [answer](const std::string&) { return answer(); };
  // Nothing to ask: the access the daemon grants is the answer.
  service.request = [answer](const std::string&, std::function<void(bool)> completion) {
    if (completion) completion(answer() == 0);
  };
  return service;
}

bool PipewirePlatform::processTapsSupported() {
  Connection& c = connection();
  Connection::Lock lock(c);
  return c.ensure();
}

}  // namespace qelo::platform::pipewire
