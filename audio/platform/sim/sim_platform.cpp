// SPDX-License-Identifier: MIT
#include "audio/platform/sim/sim_platform.h"

#include <unistd.h>

#include <stdexcept>

#include "audio/platform/sim/sim_state.h"

namespace qelo::platform::sim {

// ---------------------------------------------------------------------------
// State helpers

SimState::~SimState() {
  // The platform settles on destruction; this catches threads started through
  // consent functions that outlived it.
  for (auto& t : completionThreads) t.join();
}

// Expects the caller to hold the state's lock, as the other SimState helpers here do. Process
// objects, taps and devices share one id space with the system object.
bool SimState::objectExists(ObjectID id) const {
  return id == kSystemObject || processObject(id) != nullptr || taps.count(id) != 0 || devices.count(id) != 0;
}

// The pointer leads into the processObjects vector, so adding or removing a process object can
// invalidate it.
const SimProcessObject* SimState::processObject(ObjectID id) const {
  for (const auto& o : processObjects)
    if (o.id == id) return &o;
  return nullptr;
}

// Skips ids in use, because addProcessObject lets a caller choose its own. If nextObject is 10 and
// a process object already took 10, this returns 11 and leaves the counter at 12.
ObjectID SimState::allocateObject() {
  while (objectExists(nextObject) || nextObject == kNoObject) ++nextObject;
  return nextObject++;
}

// kNoError stands for an operation with no scripted failure.
Status SimState::operationFailure(SimOp op) const {
  auto it = operationFailures.find(op);
  return it == operationFailures.end() ? kNoError : it->second;
}

// Runs the completion on a thread of its own, so it never runs inside the call that made the
// request. The caller must not hold the state's lock, which is taken here to store the thread for
// settle to join.
void runCompletion(SimState& state, std::function<void(bool)> completion, bool answer) {
  std::thread t([completion = std::move(completion), answer] { completion(answer); });
  std::lock_guard lock(state.mutex);
  state.completionThreads.push_back(std::move(t));
}

void settle(SimState& state) {
  // Completions may start further requests, and with them further threads.
  for (;;) {
    // The threads are swapped out under the lock and joined without it, since a completion may
    // need the lock to finish. For the same reason the caller must not hold it, and must not
    // itself be a completion thread, which would be joining itself.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(state.mutex);
      threads.swap(state.completionThreads);
    }
    // An empty list means the last round of joins left no new threads behind.
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

// ---------------------------------------------------------------------------
// Construction

SimPlatform::SimPlatform(SimOptions options) : state_(std::make_shared<SimState>()) {
  if (options.manualClock) {
    auto manual = std::make_unique<dispatch::ManualClock>();
    // A plain pointer to the clock that clock_ owns; it stays null with a monotonic clock, which
    // is how manualClock() tells the two apart.
    manualClock_ = manual.get();
    clock_ = std::move(manual);
  } else {
    clock_ = std::make_unique<dispatch::MonotonicClock>();
  }
  // Starts as the real process id, until setOwnPid replaces it.
  state_->ownPid = static_cast<int32_t>(::getpid());
  // The default tap format is 48000 Hz with 2 channels of float32, until setTapFormat replaces it.
  state_->tapFormat = AudioFormat{48000, 2, SampleType::float32, true}.streamDescription();
}

// Waits for completions still running, so that what they use of the platform is not destroyed
// beneath them.
SimPlatform::~SimPlatform() { settle(*state_); }

dispatch::ManualClock& SimPlatform::manualClock() {
  if (!manualClock_) throw std::logic_error("sim platform runs on a monotonic clock");
  return *manualClock_;
}

dispatch::Clock& SimPlatform::clock() { return *clock_; }

// ---------------------------------------------------------------------------
// Processes and windows

void SimPlatform::addProcess(SimProcess process) {
  std::lock_guard lock(state_->mutex);
  // A process with the same pid is replaced.
  state_->processes[process.pid] = std::move(process);
}

void SimPlatform::removeProcess(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->processes.erase(pid);
}

void SimPlatform::setOwnPid(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->ownPid = pid;
}

void SimPlatform::setResponsiblePidFunction(std::function<int32_t(int32_t)> function) {
  std::lock_guard lock(state_->mutex);
  state_->responsiblePid = std::move(function);
}

void SimPlatform::setWindowList(std::optional<nlohmann::json> windows) {
  std::lock_guard lock(state_->mutex);
  state_->windows = std::move(windows);
}

// Like executablePath and processName, gives nullopt for a pid that was not added or has been
// removed.
std::optional<uint32_t> SimPlatform::parentPid(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return std::nullopt;
  return it->second.parentPid;
}

std::optional<std::string> SimPlatform::executablePath(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return std::nullopt;
  return it->second.path;
}

std::optional<std::string> SimPlatform::processName(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return std::nullopt;
  return it->second.name;
}

int32_t SimPlatform::ownPid() {
  std::lock_guard lock(state_->mutex);
  return state_->ownPid;
}

// Returns a copy, so the caller runs the function without the sim's lock.
std::function<int32_t(int32_t)> SimPlatform::responsiblePidFunction() {
  std::lock_guard lock(state_->mutex);
  return state_->responsiblePid;
}

std::optional<nlohmann::json> SimPlatform::windowList() {
  std::lock_guard lock(state_->mutex);
  // Counts every query, including those answered with nullopt.
  ++state_->windowListCount;
  return state_->windows;
}

size_t SimPlatform::windowListCount() {
  std::lock_guard lock(state_->mutex);
  return state_->windowListCount;
}

// ---------------------------------------------------------------------------
// Audio process objects

ObjectID SimPlatform::addProcessObject(SimProcessObject object) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // An id chosen by the caller replaces the process object that already has it, in place, so its
  // position in the list is kept.
  if (object.id != kNoObject) {
    for (auto& o : s.processObjects) {
      if (o.id == object.id) {
        o = std::move(object);
        return o.id;
      }
    }
    // Process objects were ruled out by the loop, so a hit here means the id belongs to a tap, a
    // device or the system object.
    if (s.objectExists(object.id)) throw std::invalid_argument("object id names another kind of object");
  } else {
    object.id = s.allocateObject();
  }
  s.processObjects.push_back(std::move(object));
  return s.processObjects.back().id;
}

// An unknown id changes nothing. Listeners on the object stay registered, unlike those of a
// destroyed tap or device.
void SimPlatform::removeProcessObject(ObjectID id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->processObjects, [id](const SimProcessObject& o) { return o.id == id; });
}

// Keyed by object and selector together, so failing one property leaves the object's others alone.
// kNoError clears the entry.
void SimPlatform::failProperty(ObjectID object, Selector selector, Status status) {
  std::lock_guard lock(state_->mutex);
  if (status == kNoError)
    state_->propertyFailures.erase({object, selector});
  else
    state_->propertyFailures[{object, selector}] = status;
}

void SimPlatform::setWritesNothing(ObjectID object, Selector selector, bool on) {
  std::lock_guard lock(state_->mutex);
  if (on)
    state_->writesNothing.insert({object, selector});
  else
    state_->writesNothing.erase({object, selector});
}

// ---------------------------------------------------------------------------
// Authorisation and consent

namespace {

// Hands a request its answer at once or parks it; the caller then runs the
// completion, if any, outside the lock.
std::function<void(bool)> admitRequest(SimState::Requests& r, std::function<void(bool)> completion) {
  // Counts requests answered at once as well as parked ones.
  ++r.count;
  if (r.answer) return completion;
  r.pending.push_back(std::move(completion));
  // An empty function tells the caller that the request is parked and there is nothing to run yet.
  return {};
}

}  // namespace

void SimPlatform::setMicrophoneAuthorization(int32_t value) {
  std::lock_guard lock(state_->mutex);
  state_->microphoneAuthorization = value;
}

int32_t SimPlatform::microphoneAuthorization() {
  std::lock_guard lock(state_->mutex);
  return state_->microphoneAuthorization;
}

// Applies to later requests: with a value they are answered at once, with nullopt they wait for
// answerMicrophoneRequests. Requests already parked are not touched.
void SimPlatform::setMicrophoneRequestAnswer(std::optional<bool> answer) {
  std::lock_guard lock(state_->mutex);
  state_->microphone.answer = answer;
}

void SimPlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
  bool answer = false;
  {
    std::lock_guard lock(state_->mutex);
    completion = admitRequest(state_->microphone, std::move(completion));
    if (!completion) return;
    // Read under the same lock as admitRequest, so the answer it saw cannot be withdrawn in
    // between.
    answer = *state_->microphone.answer;
    // Stored before the completion starts, so a completion that asks for the authorization finds
    // it in line with its answer.
    state_->microphoneAuthorization = answer ? kAuthorizationAuthorized : kAuthorizationDenied;
  }
  runCompletion(*state_, std::move(completion), answer);
}

// Answers the parked requests and returns how many there were, once their completions have
// finished. It settles, so it must not be called from a completion.
size_t SimPlatform::answerMicrophoneRequests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending.swap(state_->microphone.pending);
    // With nothing parked there was no decision, so the authorization keeps its value.
    if (!pending.empty()) state_->microphoneAuthorization = granted ? kAuthorizationAuthorized : kAuthorizationDenied;
  }
  for (auto& c : pending) runCompletion(*state_, std::move(c), granted);
  settle(*state_);
  // Still the full count: moving the functions out leaves the vector's size unchanged, so three
  // parked requests give 3.
  return pending.size();
}

size_t SimPlatform::microphoneRequestCount() {
  std::lock_guard lock(state_->mutex);
  return state_->microphone.count;
}

// Decides which functions the next loadConsentService fills in; a service loaded earlier keeps the
// ones it has.
void SimPlatform::setConsentService(bool preflight, bool request) {
  std::lock_guard lock(state_->mutex);
  state_->preflightPresent = preflight;
  state_->requestPresent = request;
}

void SimPlatform::setConsentPreflightResult(int32_t result) {
  std::lock_guard lock(state_->mutex);
  state_->preflightResult = result;
}

void SimPlatform::setConsentRequestAnswer(std::optional<bool> answer) {
  std::lock_guard lock(state_->mutex);
  state_->consent.answer = answer;
}

ConsentService SimPlatform::loadConsentService() {
  std::lock_guard lock(state_->mutex);
  ConsentService service;
  // The functions hold the state strongly, so they still work if the service outlives the
  // platform.
  std::shared_ptr<SimState> state = state_;
  if (state_->preflightPresent) {
    // Reads the result when called, not when loaded, so later changes to it show through an
    // already loaded service.
    service.preflight = [state](const std::string&) {
      std::lock_guard lock(state->mutex);
      ++state->preflightCount;
      return state->preflightResult;
    };
  }
  if (state_->requestPresent) {
    service.request = [state](const std::string& name, std::function<void(bool)> completion) {
      bool answer = false;
      {
        std::lock_guard lock(state->mutex);
        // Recorded before the request is admitted, so parked requests are listed too.
        state->consentServices.push_back(name);
        completion = admitRequest(state->consent, std::move(completion));
        if (!completion) return;
        answer = *state->consent.answer;
        // The preflight result follows the answer: 0 once granted, 1 once denied.
        state->preflightResult = answer ? 0 : 1;
      }
      runCompletion(*state, std::move(completion), answer);
    };
  }
  return service;
}

// The consent counterpart of answerMicrophoneRequests: it sets the preflight result only if
// something was parked, and waits for the completions before it returns.
size_t SimPlatform::answerConsentRequests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending.swap(state_->consent.pending);
    if (!pending.empty()) state_->preflightResult = granted ? 0 : 1;
  }
  for (auto& c : pending) runCompletion(*state_, std::move(c), granted);
  settle(*state_);
  return pending.size();
}

size_t SimPlatform::consentPreflightCount() {
  std::lock_guard lock(state_->mutex);
  return state_->preflightCount;
}

size_t SimPlatform::consentRequestCount() {
  std::lock_guard lock(state_->mutex);
  return state_->consent.count;
}

std::vector<std::string> SimPlatform::consentRequestedServices() {
  std::lock_guard lock(state_->mutex);
  return state_->consentServices;
}

// Also waits for requests that the completions themselves start. Parked requests have no thread
// yet and are not waited for.
void SimPlatform::settleCompletions() { settle(*state_); }

void SimPlatform::setProcessTapsSupported(bool supported) {
  std::lock_guard lock(state_->mutex);
  state_->processTapsSupported = supported;
}

bool SimPlatform::processTapsSupported() {
  std::lock_guard lock(state_->mutex);
  return state_->processTapsSupported;
}

}  // namespace qelo::platform::sim

namespace qelo::platform {
// The default platform in this build is the sim on a monotonic clock, so manualClock() throws on
// it.
std::unique_ptr<Platform> makeDefault() {
  return std::make_unique<sim::SimPlatform>(sim::SimOptions{.manualClock = false});
}
}  // namespace qelo::platform
