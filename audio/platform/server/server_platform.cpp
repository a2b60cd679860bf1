// SPDX-License-Identifier: MIT
#include "audio/platform/server/server_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/platform/host/proc_info.h"
#include "audio/platform/host/window_list.h"

namespace qelo::platform::server {

namespace {

template <typename T>
std::vector<std::byte> bytesOf(const T& v) {
  std::vector<std::byte> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

}  // namespace

ServerPlatform::ServerPlatform() : observers_(std::make_shared<ObserverHub>()) {}

ServerPlatform::~ServerPlatform() = default;

void ServerPlatform::refreshProcesses() {
  // Every process connected to the server, with or without a stream yet.
  const std::set<int32_t> live = connectedPids();
  std::erase_if(processObjects_, [&](const auto& entry) { return live.count(entry.first) == 0; });
  for (int32_t pid : live)
    if (!processObjects_.count(pid)) processObjects_[pid] = nextObject_++;
}

std::optional<int32_t> ServerPlatform::pidOfObject(ObjectID object) const {
  for (const auto& [pid, id] : processObjects_)
    if (id == object) return pid;
  return std::nullopt;
}

Status ServerPlatform::readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                                 std::vector<std::byte>& value, bool& isArray) {
  isArray = false;
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  ServerLock lock(*this);
  const Selector sel = address.selector;
  if (object == kSystemObject) {
    if (sel != kProcessObjectList && sel != kTranslatePidToProcess) return kStatusUnknownProperty;
    if (sel == kTranslatePidToProcess && qualifier.size() != sizeof(int32_t)) return kStatusBadQualifier;
    // A fresh view: processes that just connected are listed.
    if (!ensureServer() || !syncServer()) return kStatusNoAudioServer;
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
    if (!serverConnected()) return kStatusNoAudioServer;
    if (sel == kProcessPid) {
      value = bytesOf(*pid);
    } else if (sel == kProcessIsRunningInput) {
      value = bytesOf(uint32_t(recordsInput(*pid) ? 1 : 0));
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
    value = bytesOf(uint32_t(deviceAlive(*d->second) ? 1 : 0));
    return kNoError;
  }
  return kStatusUnknownObject;
}

Status ServerPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                           std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::vector<std::byte> value;
  bool isArray = false;
  Status s = readValue(object, address, qualifier, value, isArray);
  if (s == kNoError) outSize = uint32_t(value.size());
  return s;
}

Status ServerPlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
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

Status ServerPlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                         std::optional<std::string>& value) {
  value.reset();
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  ServerLock lock(*this);
  auto pid = pidOfObject(object);
  if (!pid) return kStatusUnknownObject;
  if (address.selector != kProcessBundleId) return kStatusUnknownProperty;
  if (!serverConnected()) return kStatusNoAudioServer;
  value = vouchedAppId(*pid);
  return kNoError;
}

Status ServerPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  outTap = kNoObject;
  ServerLock lock(*this);
  if (description.kind == TapDescription::Kind::mixdownOfProcesses && description.processes.empty())
    return kStatusBadArgument;
  if (!ensureServer()) return kStatusNoAudioServer;
  Tap tap{description, {}, {}};
  for (ObjectID process : description.processes) {
    auto pid = pidOfObject(process);
    if (!pid) return kStatusUnknownObject;
    tap.pids.insert(*pid);
  }
  std::vector<int32_t> roots(tap.pids.begin(), tap.pids.end());
  // This program's own audio is never part of a family, even when named.
  for (int32_t pid : description.requestedPids)
    if (pid > 0 && pid != ownPid()) roots.push_back(pid);
  tap.roots = host::familyRoots(roots, processSource());
  outTap = nextObject_++;
  taps_[outTap] = std::move(tap);
  return kNoError;
}

Status ServerPlatform::destroyProcessTap(ObjectID tap) {
  ServerLock lock(*this);
  return taps_.erase(tap) ? kNoError : kStatusUnknownObject;
}

std::map<ObjectID, ServerPlatform::Tap>::iterator ServerPlatform::tapNamed(const std::string& uid) {
  return std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t.second.description.uuid == uid; });
}

bool ServerPlatform::belongsToTap(const Tap& tap, int32_t pid) {
  return host::inFamily(tap.roots, pid, processSource(), [this](int32_t child) { return parentPid(child); });
}

bool ServerPlatform::records(AggregateDevice& d, const Tap& tap, uint32_t stream, std::optional<int32_t> pid) {
  // A global tap: everything but our own streams and the processes left out.
  if (d.global) return !(pid && (*pid == ownPid() || tap.pids.count(*pid)));
  if (!pid) return false;
  auto judged = d.judged.find(stream);
  if (judged == d.judged.end()) judged = d.judged.emplace(stream, std::make_pair(*pid, belongsToTap(tap, *pid))).first;
  return judged->second.second;
}

Status ServerPlatform::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                           dispatch::SerialQueue& queue, const Listener& listener) {
  if (!listener) return kStatusBadArgument;
  ServerLock lock(*this);
  if (!devices_.count(object)) return kStatusUnknownObject;
  if (address.selector != kDeviceIsAlive || address.scope != kScopeGlobal || address.element != kElementMain)
    return kStatusUnknownProperty;
  listeners_.push_back(ListenerEntry{object, address, &queue, listener, std::make_shared<std::atomic<bool>>(true)});
  return kNoError;
}

Status ServerPlatform::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                              dispatch::SerialQueue& queue, const Listener& listener) {
  ServerLock lock(*this);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
    return e.object == object && e.address == address && e.queue == &queue && e.listener == listener;
  });
  if (it == listeners_.end()) return kStatusUnknownListener;
  // A notice already queued for it must not run once it is removed.
  it->active->store(false);
  listeners_.erase(it);
  return kNoError;
}

void ServerPlatform::notifyDeviceLost(const AggregateDevice& d) {
  for (const auto& e : listeners_) {
    if (e.object != d.id || e.address.selector != kDeviceIsAlive) continue;
    e.queue->async([listener = e.listener, active = e.active] {
      if (active->load()) (*listener)();
    });
  }
}

void ServerPlatform::setInputSource(std::optional<std::string> name) {
  std::lock_guard lock(inputSourceMutex_);
  inputSource_ = std::move(name);
}

std::optional<std::string> ServerPlatform::inputSource() {
  std::lock_guard lock(inputSourceMutex_);
  return inputSource_;
}

ObserverToken ServerPlatform::addConfigurationChangeObserver(const std::shared_ptr<InputEngine>& engine,
                                                             std::function<void()> handler) {
  return observers_->add(engine, std::move(handler));
}

void ServerPlatform::removeConfigurationChangeObserver(ObserverToken token) { observers_->remove(token); }

void ServerPlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
  // Nothing to ask on this system: capture is always authorised.
  if (completion) completion(true);
}

ConsentService ServerPlatform::loadConsentService() {
  auto answer = [this]() -> int32_t {
    ServerLock lock(*this);
    return consentAnswer();
  };
  ConsentService service;
  service.preflight = [answer](const std::string&) { return answer(); };
  // Nothing to ask: the access the server grants is the answer.
  service.request = [answer](const std::string&, std::function<void(bool)> completion) {
    if (completion) completion(answer() == 0);
  };
  return service;
}

bool ServerPlatform::processTapsSupported() {
  ServerLock lock(*this);
  return ensureServer();
}

std::optional<uint32_t> ServerPlatform::parentPid(int32_t pid) { return host::parentPid(pid); }
std::optional<std::string> ServerPlatform::executablePath(int32_t pid) { return host::executablePath(pid); }
std::optional<std::string> ServerPlatform::processName(int32_t pid) { return host::processName(pid); }
std::optional<nlohmann::json> ServerPlatform::windowList() { return host::x11WindowList(); }
int32_t ServerPlatform::ownPid() { return int32_t(getpid()); }

}  // namespace qelo::platform::server
