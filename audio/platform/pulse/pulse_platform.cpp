// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/pulse_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/platform/host/proc_info.h"
#include "audio/platform/host/window_list.h"
#include "audio/platform/pulse/input_engine.h"
#include "audio/platform/pulse/server.h"
#include "audio/platform/pulse/tap_device.h"

namespace qelo::platform::pulse {

namespace {

template <typename T>
std::vector<std::byte> bytesOf(const T& v) {
  std::vector<std::byte> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

}  // namespace

PulsePlatform::PulsePlatform() : observers_(std::make_shared<host::ObserverHub>()) {}

PulsePlatform::~PulsePlatform() {
  if (!server_) return;
  Server::Lock lock(*server_);
  for (auto& [id, device] : devices_) {
    server_->unwatch(device->watch);
    device->stopTimer();
    device->streams.clear();
  }
  devices_.clear();
}

Server& PulsePlatform::server() {
  std::lock_guard lock(serverMutex_);
  if (!server_) server_ = std::make_shared<Server>();
  return *server_;
}

void PulsePlatform::refreshProcesses() {
  Server& s = *server_;
  // Every process connected to the server, with or without a stream yet.
  std::set<int32_t> live;
  for (const auto& [index, client] : s.clients())
    if (client.hostPid) live.insert(*client.hostPid);
  std::erase_if(processObjects_, [&](const auto& entry) { return live.count(entry.first) == 0; });
  for (int32_t pid : live)
    if (!processObjects_.count(pid)) processObjects_[pid] = nextObject_++;
}

std::optional<int32_t> PulsePlatform::pidOfObject(ObjectID object) const {
  for (const auto& [pid, id] : processObjects_)
    if (id == object) return pid;
  return std::nullopt;
}

Status PulsePlatform::readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                                std::vector<std::byte>& value, bool& isArray) {
  isArray = false;
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  Server& s = server();
  Server::Lock lock(s);
  const Selector sel = address.selector;
  if (object == kSystemObject) {
    if (sel != kProcessObjectList && sel != kTranslatePidToProcess) return kStatusUnknownProperty;
    if (sel == kTranslatePidToProcess && qualifier.size() != sizeof(int32_t)) return kStatusBadQualifier;
    if (!s.ensure() || !s.sync()) return kStatusNoAudioServer;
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
    if (!s.connected()) return kStatusNoAudioServer;
    if (sel == kProcessPid) {
      value = bytesOf(*pid);
    } else if (sel == kProcessIsRunningInput) {
      // Recording a microphone, not what a sink plays.
      uint32_t running = 0;
      for (const auto& [index, o] : s.sourceOutputs()) {
        if (o.corked || s.processOf(o.client) != pid) continue;
        auto source = s.sources().find(o.source);
        if (source != s.sources().end() && source->second.monitorOfSink == PA_INVALID_INDEX) running = 1;
      }
      value = bytesOf(running);
    } else {
      return kStatusUnknownProperty;  // 'pbid' is read as a string
    }
    return kNoError;
  }
  if (taps_.count(object)) {
    if (sel != kTapFormat) return kStatusUnknownProperty;
    value = bytesOf(tapFormat().streamDescription());
    return kNoError;
  }
  if (auto d = devices_.find(object); d != devices_.end()) {
    if (sel != kDeviceIsAlive) return kStatusUnknownProperty;
    const TapDevice& dev = *d->second;
    const bool alive = dev.alive && s.connected() && s.generation() == dev.generation;
    value = bytesOf(uint32_t(alive ? 1 : 0));
    return kNoError;
  }
  return kStatusUnknownObject;
}

Status PulsePlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                          std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::vector<std::byte> value;
  bool isArray = false;
  Status st = readValue(object, address, qualifier, value, isArray);
  if (st == kNoError) outSize = uint32_t(value.size());
  return st;
}

Status PulsePlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                      std::span<const std::byte> qualifier, uint32_t& ioSize,
                                      std::span<std::byte> data) {
  std::vector<std::byte> value;
  bool isArray = false;
  ioSize = 0;
  Status st = readValue(object, address, qualifier, value, isArray);
  if (st != kNoError) return st;
  size_t n = value.size();
  if (data.size() < n) {
    if (!isArray) return kStatusBadSize;
    n = data.size() / sizeof(ObjectID) * sizeof(ObjectID);
  }
  if (n) std::memcpy(data.data(), value.data(), n);
  ioSize = uint32_t(n);
  return kNoError;
}

Status PulsePlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                        std::optional<std::string>& value) {
  value.reset();
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  Server& s = server();
  Server::Lock lock(s);
  auto pid = pidOfObject(object);
  if (!pid) return kStatusUnknownObject;
  if (address.selector != kProcessBundleId) return kStatusUnknownProperty;
  if (!s.connected()) return kStatusNoAudioServer;
  // The server marks no client as sandboxed: only the id of the live sandbox
  // instance the process runs in is vouched for. application.id is the
  // client's own word.
  value = host::sandboxAppIdOf(*pid, s.processSource());
  return kNoError;
}

Status PulsePlatform::addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::SerialQueue& queue,
                                          const Listener& listener) {
  if (!listener) return kStatusBadArgument;
  Server& s = server();
  Server::Lock lock(s);
  if (!devices_.count(object)) return kStatusUnknownObject;
  if (address.selector != kDeviceIsAlive || address.scope != kScopeGlobal || address.element != kElementMain)
    return kStatusUnknownProperty;
  listeners_.push_back(ListenerEntry{object, address, &queue, listener, std::make_shared<std::atomic<bool>>(true)});
  return kNoError;
}

Status PulsePlatform::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                             dispatch::SerialQueue& queue, const Listener& listener) {
  Server& s = server();
  Server::Lock lock(s);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
    return e.object == object && e.address == address && e.queue == &queue && e.listener == listener;
  });
  if (it == listeners_.end()) return kStatusUnknownListener;
  it->active->store(false);
  listeners_.erase(it);
  return kNoError;
}

std::shared_ptr<InputEngine> PulsePlatform::makeInputEngine() {
  server();
  std::shared_ptr<Server> shared;
  std::optional<std::string> source;
  {
    std::lock_guard lock(serverMutex_);
    shared = server_;
    source = inputSource_;
  }
  return std::make_shared<PulseInputEngine>(shared, observers_, std::move(source));
}

void PulsePlatform::setInputSource(std::optional<std::string> name) {
  std::lock_guard lock(serverMutex_);
  inputSource_ = std::move(name);
}

ObserverToken PulsePlatform::addConfigurationChangeObserver(const std::shared_ptr<InputEngine>& engine,
                                                            std::function<void()> handler) {
  return observers_->add(engine, std::move(handler));
}

void PulsePlatform::removeConfigurationChangeObserver(ObserverToken token) { observers_->remove(token); }

void PulsePlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
  if (completion) completion(true);
}

ConsentService PulsePlatform::loadConsentService() {
  auto answer = [this]() -> int32_t {
    Server& s = server();
    Server::Lock lock(s);
    return s.ensure() ? 0 : 2;
  };
  ConsentService service;
  service.preflight = [answer](const std::string&) { return answer(); };
  service.request = [answer](const std::string&, std::function<void(bool)> completion) {
    if (completion) completion(answer() == 0);
  };
  return service;
}

bool PulsePlatform::processTapsSupported() {
  Server& s = server();
  Server::Lock lock(s);
  return s.ensure();
}

std::optional<uint32_t> PulsePlatform::parentPid(int32_t pid) { return host::parentPid(pid); }
std::optional<std::string> PulsePlatform::executablePath(int32_t pid) { return host::executablePath(pid); }
std::optional<std::string> PulsePlatform::processName(int32_t pid) { return host::processName(pid); }
std::optional<nlohmann::json> PulsePlatform::windowList() { return host::x11WindowList(); }
int32_t PulsePlatform::ownPid() { return int32_t(getpid()); }

}  // namespace qelo::platform::pulse
