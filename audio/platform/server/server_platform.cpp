// SPDX-License-Identifier: MIT
#include "audio/platform/server/server_platform.h"

#include <unistd.h>

#include <algorithm>

#include "audio/platform/host/proc_info.h"
#include "audio/platform/host/window_list.h"

namespace qelo::platform::server {

// Answers property reads and manages taps, listeners and the microphone choice over a sound server
// made on the first call that needs it. Processes, taps and devices take their ids from one
// counter, so readValue can try each map in turn. Reading the system object refreshes the process
// ids, which createProcessTap then accepts. Through rejudge, records and lost, a device's tap
// decides which streams it takes and its listeners learn of its end.
ServerPlatform::ServerPlatform(ServerFactory makeServer)
    : observers_(std::make_shared<ObserverHub>()), makeServer_(std::move(makeServer)) {}

ServerPlatform::~ServerPlatform() {
  if (!server_) return;
  SoundServer::Lock lock(*server_);
  // Engines may hold the server beyond this point, so the devices, whose owner is this object, are
  // released here and not left to the server's own end.
  releaseDevices();
}

SoundServer& ServerPlatform::server() {
  // serverMutex_ covers only the creation and is free again before a caller takes the server's
  // lock. Once set, server_ is not replaced, so the reference stays valid.
  std::lock_guard lock(serverMutex_);
  if (!server_) server_ = makeServer_();
  return *server_;
}

void ServerPlatform::refreshProcesses() {
  // Every process connected to the server, with or without a stream yet.
  const std::set<int32_t> live = server_->connectedPids();
  // A pid that stays connected keeps its id. With the counter at 0x100, pids 40 and 50 get 0x100
  // and 0x101; if 40 leaves and 60 connects, 60 gets 0x102, and 40 would return under a new id.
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
                                 PropertyValue& value) {
  if (!isMainAddress(address)) return kStatusUnknownProperty;
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  const Selector sel = address.selector;
  if (object == kSystemObject) {
    if (sel != kProcessObjectList && sel != kTranslatePidToProcess) return kStatusUnknownProperty;
    const std::optional<int32_t> pid = pidQualifier(qualifier);
    if (sel == kTranslatePidToProcess && !pid) return kStatusBadQualifier;
    // A fresh view: processes that just connected are listed.
    if (!s.ensure() || !s.sync()) return kStatusNoAudioServer;
    refreshProcesses();
    if (sel == kProcessObjectList) {
      std::vector<ObjectID> ids;
      for (const auto& [p, id] : processObjects_) ids.push_back(id);
      std::sort(ids.begin(), ids.end());  // ids grow: the order in which processes appeared
      value = objectList(ids);
    } else {
      auto it = processObjects_.find(*pid);
      // A pid that is not connected is no error: the value is kNoObject and the status kNoError.
      value = scalarValue(it == processObjects_.end() ? kNoObject : it->second);
    }
    return kNoError;
  }
  if (auto pid = pidOfObject(object)) {
    if (!s.connected()) return kStatusNoAudioServer;
    if (sel == kProcessPid) {
      value = scalarValue(*pid);
    } else if (sel == kProcessIsRunningInput) {
      value = scalarValue(uint32_t(s.recordsInput(*pid) ? 1 : 0));
    } else {
      return kStatusUnknownProperty;  // 'pbid' is read as a string
    }
    return kNoError;
  }
  if (taps_.count(object)) {
    if (sel != kTapFormat) return kStatusUnknownProperty;
    value = scalarValue(tapFormat().streamDescription());
    return kNoError;
  }
  if (auto d = devices_.find(object); d != devices_.end()) {
    if (sel != kDeviceIsAlive) return kStatusUnknownProperty;
    // A lost device still answers, with 0, until it is destroyed; after that its id is unknown.
    value = scalarValue(uint32_t(onLiveConnection(*d->second) && s.deviceAlive(*d->second) ? 1 : 0));
    return kNoError;
  }
  return kStatusUnknownObject;
}

Status ServerPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                           std::span<const std::byte> qualifier, uint32_t& outSize) {
  PropertyValue value;
  Status s = readValue(object, address, qualifier, value);
  // The size comes from a full read. The process list is refreshed on each read, so it may have
  // changed by the time the data is fetched.
  if (s == kNoError) outSize = uint32_t(value.bytes.size());
  return s;
}

Status ServerPlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                       std::span<const std::byte> qualifier, uint32_t& ioSize,
                                       std::span<std::byte> data) {
  PropertyValue value;
  ioSize = 0;
  Status s = readValue(object, address, qualifier, value);
  if (s != kNoError) return s;
  return copyValue(value, ioSize, data);
}

Status ServerPlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                         std::optional<std::string>& value) {
  value.reset();
  if (!isMainAddress(address)) return kStatusUnknownProperty;
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  auto pid = pidOfObject(object);
  if (!pid) return kStatusUnknownObject;
  if (address.selector != kProcessBundleId) return kStatusUnknownProperty;
  if (!s.connected()) return kStatusNoAudioServer;
  value = s.vouchedAppId(*pid);
  return kNoError;
}

Status ServerPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  outTap = kNoObject;
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  // An empty list is refused only for a mixdown, which would have nothing to mix; a global tap may
  // leave nobody out.
  if (description.kind == TapDescription::Kind::mixdownOfProcesses && description.processes.empty())
    return kStatusBadArgument;
  if (!s.ensure()) return kStatusNoAudioServer;
  Tap tap{description, {}, {}};
  for (ObjectID process : description.processes) {
    auto pid = pidOfObject(process);
    if (!pid) return kStatusUnknownObject;
    tap.pids.insert(*pid);
  }
  // Roots may include processes that are not connected, pids may not. With an object for pid 40
  // and requested pids 70 and 0, pids holds 40 and the roots are built from 40 and 70.
  std::vector<int32_t> roots(tap.pids.begin(), tap.pids.end());
  // This program's own audio is never part of a family, even when named.
  for (int32_t pid : description.requestedPids)
    if (pid > 0 && pid != ownPid()) roots.push_back(pid);
  tap.roots = host::familyRoots(roots, s.processSource());
  outTap = nextObject_++;
  taps_[outTap] = std::move(tap);
  return kNoError;
}

// Devices made on the tap are left in place; with the tap gone, rejudge and records answer false
// for them.
Status ServerPlatform::destroyProcessTap(ObjectID tap) {
  SoundServer::Lock lock(server());
  return taps_.erase(tap) ? kNoError : kStatusUnknownObject;
}

bool ServerPlatform::onLiveConnection(const AggregateDevice& d) const {
  // The generation catches a reconnect: a device made on connection 3 stays dead on connection 4,
  // though connected() is true again.
  return d.alive && server_->connected() && server_->generation() == d.generation;
}

bool ServerPlatform::belongsToTap(const Tap& tap, int32_t pid) {
  return host::inFamily(tap.roots, pid, server_->processSource(), [this](int32_t child) { return parentPid(child); });
}

bool ServerPlatform::rejudge(AggregateDevice& d,
                             const std::function<std::optional<int32_t>(uint32_t stream)>& processOf) {
  if (!taps_.count(d.tap)) return false;
  // Forgets a verdict when the stream has another process now, or none. A stream judged as pid 40
  // and now reported as 70 is dropped and judged afresh by records; one still at 40 keeps its
  // verdict.
  std::erase_if(d.judged, [&](const auto& entry) { return processOf(entry.first) != entry.second.first; });
  return true;
}

bool ServerPlatform::records(AggregateDevice& d, uint32_t stream, std::optional<int32_t> pid) {
  auto tap = taps_.find(d.tap);
  if (tap == taps_.end()) return false;
  // A global tap: everything but our own streams and the processes left out.
  if (d.global) return !(pid && (*pid == ownPid() || tap->second.pids.count(*pid)));
  // Without a known process there is no family to test, so the stream is left out; a global tap
  // takes it.
  if (!pid) return false;
  // The family is looked up once per stream and the verdict kept. A new pid on the same stream
  // does not change the answer until rejudge has dropped the old entry.
  auto judged = d.judged.find(stream);
  if (judged == d.judged.end())
    judged = d.judged.emplace(stream, std::make_pair(*pid, belongsToTap(tap->second, *pid))).first;
  return judged->second.second;
}

Status ServerPlatform::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                           dispatch::SerialQueue& queue, const Listener& listener) {
  if (!listener) return kStatusBadArgument;
  SoundServer::Lock lock(server());
  if (!devices_.count(object)) return kStatusUnknownObject;
  if (address.selector != kDeviceIsAlive || address.scope != kScopeGlobal || address.element != kElementMain)
    return kStatusUnknownProperty;
  listeners_.push_back(ListenerEntry{object, address, &queue, listener, std::make_shared<std::atomic<bool>>(true)});
  return kNoError;
}

Status ServerPlatform::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                              dispatch::SerialQueue& queue, const Listener& listener) {
  SoundServer::Lock lock(server());
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
    return e.object == object && e.address == address && e.queue == &queue && e.listener == listener;
  });
  if (it == listeners_.end()) return kStatusUnknownListener;
  // A notice already queued for it must not run once it is removed.
  it->active->store(false);
  listeners_.erase(it);
  return kNoError;
}

void ServerPlatform::lost(AggregateDevice& d) {
  if (!d.alive) return;
  server_->deviceLost(d);
  // Set before the notices are queued, so a listener that reads kDeviceIsAlive gets 0.
  d.alive = false;
  for (const auto& e : listeners_) {
    if (e.object != d.id || e.address.selector != kDeviceIsAlive) continue;
    // The task holds its own copies of the listener and the flag, as the entry may be erased
    // before it runs. The flag is read when the task runs, not when it is queued.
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

std::shared_ptr<InputEngine> ServerPlatform::makeInputEngine() {
  // The name is read now: a later setInputSource counts for engines made after it.
  return server().makeInputEngine(observers_, inputSource());
}

std::vector<InputSource> ServerPlatform::inputSources() {
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  if (!s.ensure() || !s.sync()) return {};
  return s.inputSources();
}

void ServerPlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
  // Nothing to ask on this system: capture is always authorised.
  if (completion) completion(true);
}

ConsentService ServerPlatform::loadConsentService() {
  // The lambda holds this, so the service's functions must not be called once the platform is
  // gone. Each call asks the server again.
  auto answer = [this] {
    SoundServer& s = server();
    SoundServer::Lock lock(s);
    return int32_t(s.consentAnswer());
  };
  ConsentService service;
  service.preflight = [answer](const std::string&) { return answer(); };
  // Nothing to ask: the access the server grants is the answer.
  service.request = [answer](const std::string&, std::function<void(bool)> completion) {
    // The completion runs before request returns, with the server's lock already released by
    // answer; noAnswer counts as refused.
    if (completion) completion(answer() == int32_t(Consent::granted));
  };
  return service;
}

bool ServerPlatform::processTapsSupported() {
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  return s.ensure();
}

std::optional<uint32_t> ServerPlatform::parentPid(int32_t pid) { return host::parentPid(pid); }
std::optional<std::string> ServerPlatform::executablePath(int32_t pid) { return host::executablePath(pid); }
std::optional<std::string> ServerPlatform::processName(int32_t pid) { return host::processName(pid); }
std::optional<nlohmann::json> ServerPlatform::windowList() { return host::x11WindowList(); }
int32_t ServerPlatform::ownPid() { return int32_t(getpid()); }

}  // namespace qelo::platform::server
