// SPDX-License-Identifier: MIT
// Taps, aggregate devices, IO procs and property listeners of the sim.

#include <algorithm>
#include <ostream>

#include "audio/platform/sim/sim_state.h"

namespace qelo::platform::sim {

// Simulates taps, aggregate devices, IO procs and property listeners on one SimState guarded by
// its mutex. An operation that returns a Status works out that status first, changes the state
// only while it is kNoError, and logs the call whether it succeeded or not. An IO proc needs an
// existing device, and must be started before deliverIO queues anything for it. deliverIO and
// notifyPropertyChanged put work on the queue given at registration; the queued task checks again
// under the lock that its registration still stands, then calls the block with the lock released.
const char* name(SimOp op) {
  switch (op) {
    case SimOp::createProcessTap:
      return "createProcessTap";
    case SimOp::readTapFormat:
      return "readTapFormat";
    case SimOp::destroyProcessTap:
      return "destroyProcessTap";
    case SimOp::createAggregateDevice:
      return "createAggregateDevice";
    case SimOp::destroyAggregateDevice:
      return "destroyAggregateDevice";
    case SimOp::createIOProcID:
      return "createIOProcID";
    case SimOp::deviceStart:
      return "deviceStart";
    case SimOp::deviceStop:
      return "deviceStop";
    case SimOp::destroyIOProcID:
      return "destroyIOProcID";
    case SimOp::addPropertyListener:
      return "addPropertyListener";
    case SimOp::removePropertyListener:
      return "removePropertyListener";
  }
  // Reached only by a value outside the enumerators above, such as one cast from an integer.
  return "?";
}

std::ostream& operator<<(std::ostream& out, SimOp op) { return out << name(op); }

void SimPlatform::setAudioServer(bool running) {
  std::lock_guard lock(state_->mutex);
  state_->audioServer = running;
}

// Scripts op to return status on each later call until it is cleared. Passing kNoError removes the
// entry, which operationFailure reads as no failure.
void SimPlatform::failOperation(SimOp op, Status status) {
  std::lock_guard lock(state_->mutex);
  if (status == kNoError)
    state_->operationFailures.erase(op);
  else
    state_->operationFailures[op] = status;
}

// While on, createIOProcID reports success but hands out id 0 and stores no proc.
void SimPlatform::setIOProcWithoutId(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->ioProcWithoutId = on;
}

void SimPlatform::setTapFormat(const StreamDescription& format) {
  std::lock_guard lock(state_->mutex);
  state_->tapFormat = format;
}

// ---------------------------------------------------------------------------
// Creation and destruction

namespace {
// Removes the listeners registered on object, for a caller that holds the lock. They are moved
// into released and not destroyed here, because dropping the last reference to a listener runs the
// destructors of whatever it captured, and those must not run under the sim's lock.
void dropListeners(SimState& s, ObjectID object, std::vector<std::shared_ptr<const void>>& released) {
  for (auto it = s.listeners.begin(); it != s.listeners.end();) {
    if (it->object != object) {
      ++it;
      continue;
    }
    released.push_back(std::move(it->listener));
    // erase returns the next element, so the iterator advances here without the ++ of the other
    // branch.
    it = s.listeners.erase(it);
  }
}
}  // namespace

Status SimPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  // Cleared first so that a failed call leaves kNoObject in the output, and the log records that
  // same id.
  outTap = kNoObject;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // A stopped audio server wins over a scripted failure: with both set, the caller sees
  // kStatusNoAudioServer.
  Status status = s.audioServer ? s.operationFailure(SimOp::createProcessTap) : kStatusNoAudioServer;
  if (status == kNoError) {
    outTap = s.allocateObject();
    s.taps[outTap] = SimState::Tap{description};
  }
  // log returns the new entry, and the description is filled in while the lock is still held, so
  // calls() cannot copy a half-written record.
  s.log(SimOp::createProcessTap, outTap, status).tap = description;
  return status;
}

Status SimPlatform::destroyProcessTap(ObjectID tap) {
  std::vector<std::shared_ptr<const void>> released;  // the caller's blocks die after the lock
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::destroyProcessTap);
  // erase returns how many entries went: 1 for a known tap, 0 for an unknown one or one destroyed
  // before. A scripted failure skips the erase, so the tap survives and a later call can still
  // destroy it.
  if (status == kNoError) status = s.taps.erase(tap) != 0 ? kNoError : kStatusUnknownObject;
  if (status == kNoError) dropListeners(s, tap, released);
  s.log(SimOp::destroyProcessTap, tap, status);
  return status;
}

Status SimPlatform::createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) {
  outDevice = kNoObject;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // The same order of checks as for a tap: server first, then the scripted failure. No id is used
  // up when either one fails.
  Status status = s.audioServer ? s.operationFailure(SimOp::createAggregateDevice) : kStatusNoAudioServer;
  if (status == kNoError) {
    outDevice = s.allocateObject();
    s.devices[outDevice] = SimState::Device{description, 1};
  }
  s.log(SimOp::createAggregateDevice, outDevice, status).aggregate = description;
  return status;
}

Status SimPlatform::destroyAggregateDevice(ObjectID device) {
  // Declared before the lock because locals die in reverse order: the mutex is released first, and
  // the caller's blocks and listeners are destroyed after that.
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::destroyAggregateDevice);
  if (status == kNoError) status = s.devices.erase(device) != 0 ? kNoError : kStatusUnknownObject;
  if (status == kNoError) {
    // The device takes its IO procs and listeners with it.
    for (auto it = s.ioProcs.begin(); it != s.ioProcs.end();) {
      if (it->second.device != device) {
        ++it;
        continue;
      }
      // A cycle already queued holds its own reference to the block, so this only gives up the
      // sim's share. That cycle then finds no proc under its id and returns without calling the
      // block.
      released.push_back(std::move(it->second.block));
      it = s.ioProcs.erase(it);
    }
    dropListeners(s, device, released);
  }
  s.log(SimOp::destroyAggregateDevice, device, status);
  return status;
}

// ---------------------------------------------------------------------------
// IO procs

Status SimPlatform::createIOProcID(ObjectID device, dispatch::SerialQueue& queue, IOBlock block, IOProcID& outProcID) {
  // Zero stands for no proc, and stays in place on failure or when ioProcWithoutId is set.
  outProcID = 0;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // The first failing check decides: a scripted failure, then an unknown device, then an empty
  // block. An empty block for an unknown device therefore gives kStatusUnknownObject.
  Status status = s.operationFailure(SimOp::createIOProcID);
  if (status == kNoError && s.devices.count(device) == 0) status = kStatusUnknownObject;
  if (status == kNoError && !block) status = kStatusBadArgument;
  if (status == kNoError && !s.ioProcWithoutId) {
    outProcID = s.nextProcID++;
    // Only the queue's address is kept, so the queue must outlive the proc. The block sits behind
    // a shared_ptr so that queued cycles can share it after the proc is gone.
    s.ioProcs[outProcID] = SimState::IOProc{device, &queue, std::make_shared<IOBlock>(std::move(block)), false};
  }
  // The device is logged as the call's object; the proc id and queue are added to the entry, with
  // id 0 if no proc was made.
  SimCall& c = s.log(SimOp::createIOProcID, device, status);
  c.procID = outProcID;
  c.queue = &queue;
  return status;
}

namespace {
// The proc procID of device, or null.
SimState::IOProc* findProc(SimState& s, ObjectID device, IOProcID procID) {
  auto it = s.ioProcs.find(procID);
  // The id alone is not enough: if proc 3 belongs to device 10, asking for proc 3 of device 11
  // gives null, which the callers report as kStatusUnknownProcID. The pointer is good only while
  // the lock is held and the proc is not erased.
  return it != s.ioProcs.end() && it->second.device == device ? &it->second : nullptr;
}
}  // namespace

Status SimPlatform::deviceStart(ObjectID device, IOProcID procID) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::deviceStart);
  if (status == kNoError) {
    // An unknown device is reported before an unknown proc. Starting a proc that already runs
    // succeeds and changes nothing.
    if (s.devices.count(device) == 0)
      status = kStatusUnknownObject;
    else if (auto* p = findProc(s, device, procID))
      p->started = true;
    else
      status = kStatusUnknownProcID;
  }
  s.log(SimOp::deviceStart, device, status).procID = procID;
  return status;
}

// Mirrors deviceStart, and stopping a proc that is not running also succeeds. The proc stays
// registered and can be started again; cycles still in the queue see started as false when their
// turn comes and do nothing.
Status SimPlatform::deviceStop(ObjectID device, IOProcID procID) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::deviceStop);
  if (status == kNoError) {
    if (s.devices.count(device) == 0)
      status = kStatusUnknownObject;
    else if (auto* p = findProc(s, device, procID))
      p->started = false;
    else
      status = kStatusUnknownProcID;
  }
  s.log(SimOp::deviceStop, device, status).procID = procID;
  return status;
}

Status SimPlatform::destroyIOProcID(ObjectID device, IOProcID procID) {
  // Outlives the lock declared below it, so the block's captures are destroyed with the mutex
  // free.
  std::shared_ptr<IOBlock> released;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::destroyIOProcID);
  if (status == kNoError) {
    if (s.devices.count(device) == 0) {
      status = kStatusUnknownObject;
    } else if (auto* p = findProc(s, device, procID)) {
      // The block has to be moved out before the erase, which leaves p dangling.
      released = std::move(p->block);
      s.ioProcs.erase(procID);
    } else {
      status = kStatusUnknownProcID;
    }
  }
  s.log(SimOp::destroyIOProcID, device, status).procID = procID;
  return status;
}

// Queues one cycle for each started proc of device and returns how many were queued, not how many
// ran. With two procs on the device and one of them stopped, the result is 1; an unknown device
// gives 0.
size_t SimPlatform::deliverIO(ObjectID device, std::vector<SimBuffer> input, const AudioTimeStamp& inputTime) {
  // Read the clock before taking the lock, so the sim's lock and the clock's
  // never nest.
  const AudioTimeStamp now{clock_->now(), kTimeStampHostTimeValid};
  std::lock_guard lock(state_->mutex);
  size_t queued = 0;
  for (auto& [id, proc] : state_->ioProcs) {
    if (proc.device != device || !proc.started) continue;
    // Each proc gets its own copy, since the buffers passed to a block point straight into these
    // bytes and the procs may run on different queues.
    auto data = std::make_shared<std::vector<SimBuffer>>(input);
    // Weak, so that a cycle waiting in a queue does not keep the sim's state alive.
    std::weak_ptr<SimState> weakState = state_;
    proc.queue->async([weakState, procID = id, block = proc.block, data, now, inputTime] {
      // A cycle queued before the proc was stopped must not run after it: the
      // real device stops its cycles before deviceStop returns.
      auto s = weakState.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        auto it = s->ioProcs.find(procID);
        if (it == s->ioProcs.end() || !it->second.started) return;
      }
      // Gives up the strong reference before the caller's block runs. The guard's scope has
      // already closed, so if this was the last reference the mutex is destroyed unlocked.
      s.reset();
      std::vector<AudioBuffer> buffers;
      buffers.reserve(data->size());
      for (auto& b : *data)
        buffers.push_back(AudioBuffer{b.numberChannels, static_cast<uint32_t>(b.bytes.size()), b.bytes.data()});
      (*block)(now, buffers, inputTime, std::span<AudioBuffer>{}, AudioTimeStamp{});
    });
    ++queued;
  }
  return queued;
}

// Wraps bytes as a single buffer with the channel count of the current tap format. With a
// two-channel format, 16 bytes become one buffer of numberChannels 2 and size 16.
size_t SimPlatform::deliverIO(ObjectID device, std::vector<std::byte> bytes, const AudioTimeStamp& inputTime) {
  uint32_t channels = 0;
  {
    // The scope ends before the other overload is called, since that one takes the lock itself.
    std::lock_guard lock(state_->mutex);
    channels = state_->tapFormat.channelsPerFrame;
  }
  std::vector<SimBuffer> input;
  input.push_back(SimBuffer{channels, std::move(bytes)});
  return deliverIO(device, std::move(input), inputTime);
}

// ---------------------------------------------------------------------------
// Listeners

Status SimPlatform::addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::SerialQueue& queue,
                                        const Listener& listener) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::addPropertyListener);
  // objectExists also accepts kSystemObject, so a listener can watch the system object as well as
  // a process object, tap or device.
  if (status == kNoError && !s.objectExists(object)) status = kStatusUnknownObject;
  // Refuses both a null pointer and a pointer to an empty function, which notifyPropertyChanged
  // could not call.
  if (status == kNoError && !(listener && *listener)) status = kStatusBadArgument;
  // Each registration gets an id of its own, even when the same listener is added twice for the
  // same property; it is then notified twice.
  if (status == kNoError) s.listeners.push_back({s.nextListenerId++, object, address, &queue, listener});
  SimCall& c = s.log(SimOp::addPropertyListener, object, status);
  c.address = address;
  c.queue = &queue;
  // A bare address, so the log can tie an add to its remove without keeping the listener alive.
  c.listener = listener.get();
  return status;
}

Status SimPlatform::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                           dispatch::SerialQueue& queue, const Listener& listener) {
  Listener released;  // dropped after the lock, in case it holds the last reference
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Status status = s.operationFailure(SimOp::removePropertyListener);
  if (status == kNoError) {
    // All four parts must match those given to addPropertyListener, and the listener is compared
    // by pointer: a second function object with the same body does not match. Of two identical
    // registrations only the earlier one is removed.
    auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const auto& l) {
      return l.object == object && l.address == address && l.queue == &queue && l.listener == listener;
    });
    if (it == s.listeners.end()) {
      status = kStatusUnknownListener;
    } else {
      released = std::move(it->listener);
      s.listeners.erase(it);
    }
  }
  SimCall& c = s.log(SimOp::removePropertyListener, object, status);
  c.address = address;
  c.queue = &queue;
  c.listener = listener.get();
  return status;
}

// Queues a call for each listener on exactly this object and address, and returns the number
// queued. The object itself is not looked up, so one without listeners simply gives 0.
size_t SimPlatform::notifyPropertyChanged(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(state_->mutex);
  size_t queued = 0;
  for (const auto& l : state_->listeners) {
    if (l.object != object || !(l.address == address)) continue;
    std::weak_ptr<SimState> weakState = state_;
    l.queue->async([weakState, id = l.id, listener = l.listener] {
      auto s = weakState.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        // Checked by id, not by listener: if registration 5 is removed and the same listener comes
        // back as 6, a notification queued for 5 is still dropped.
        if (std::none_of(s->listeners.begin(), s->listeners.end(), [id](const auto& r) { return r.id == id; })) return;
      }
      s.reset();
      (*listener)();
    });
    ++queued;
  }
  return queued;
}

// Returns false for an unknown device. Otherwise it notifies the listeners of kDeviceIsAlive, even
// if the value did not change.
bool SimPlatform::setDeviceAlive(ObjectID device, bool alive) {
  {
    // Released before the notification, because notifyPropertyChanged takes the lock itself. The
    // new value is stored by then, so a listener that reads it sees the change.
    std::lock_guard lock(state_->mutex);
    auto it = state_->devices.find(device);
    if (it == state_->devices.end()) return false;
    it->second.alive = alive ? 1 : 0;
  }
  notifyPropertyChanged(device, PropertyAddress{kDeviceIsAlive});
  return true;
}

// ---------------------------------------------------------------------------
// Inspection

std::vector<SimCall> SimPlatform::calls() {
  // Returns a copy, so the caller can inspect it while other threads go on logging.
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<SimOp> SimPlatform::callOps() {
  std::lock_guard lock(state_->mutex);
  std::vector<SimOp> ops;
  for (const auto& c : state_->calls) ops.push_back(c.op);
  return ops;
}

// Empties the log only; objects, scripted failures and id counters stay as they are.
void SimPlatform::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

bool SimPlatform::exists(ObjectID object) {
  std::lock_guard lock(state_->mutex);
  return state_->objectExists(object);
}

std::vector<ObjectID> SimPlatform::taps() {
  std::lock_guard lock(state_->mutex);
  std::vector<ObjectID> ids;
  for (const auto& [id, t] : state_->taps) ids.push_back(id);
  return ids;
}

std::vector<ObjectID> SimPlatform::devices() {
  std::lock_guard lock(state_->mutex);
  std::vector<ObjectID> ids;
  for (const auto& [id, d] : state_->devices) ids.push_back(id);
  return ids;
}

// Counts stopped procs too; startedIOProcCount leaves them out.
size_t SimPlatform::ioProcCount(ObjectID device) {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->ioProcs.begin(), state_->ioProcs.end(),
                       [device](const auto& p) { return p.second.device == device; });
}

size_t SimPlatform::startedIOProcCount(ObjectID device) {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->ioProcs.begin(), state_->ioProcs.end(),
                       [device](const auto& p) { return p.second.device == device && p.second.started; });
}

// Counts registrations, so a listener added twice for the same address counts as 2.
size_t SimPlatform::listenerCount(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->listeners.begin(), state_->listeners.end(),
                       [&](const auto& l) { return l.object == object && l.address == address; });
}

}  // namespace qelo::platform::sim
