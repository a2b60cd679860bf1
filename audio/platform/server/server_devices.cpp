// SPDX-License-Identifier: MIT
// Aggregate devices, their IO procs, and their end.

#include <algorithm>

#include "audio/platform/server/server_platform.h"

namespace qelo::platform::server {

// Builds aggregate devices on top of an existing tap and runs the life of their IO procs, all
// under the server's lock. A device is opened first, then procs are added to it and addressed by
// the pair of device and proc id. Starting and stopping set a flag on the proc, not on the device.
// Destroying a device clears those flags and has the server release it before the object goes.
Status ServerPlatform::createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) {
  outDevice = kNoObject;
  SoundServer& s = server();
  SoundServer::Lock lock(s);
  if (description.taps.size() != 1) return kStatusBadArgument;
  const std::string& uid = description.taps[0].uid;
  auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t.second.description.uuid == uid; });
  if (tap == taps_.end()) return kStatusUnknownObject;
  if (!s.ensure()) return kStatusNoAudioServer;

  std::unique_ptr<AggregateDevice> device = s.newDevice();
  device->owner = this;
  device->id = nextObject_++;
  device->tap = tap->first;
  device->global = tap->second.description.kind == TapDescription::Kind::globalExcludingProcesses;
  device->generation = s.generation();
  // On failure the unique_ptr drops the device, outDevice is still kNoObject and only the id is
  // used up.
  if (Status status = s.openDevice(*device, description); status != kNoError) return status;
  outDevice = device->id;
  devices_[device->id] = std::move(device);
  return kNoError;
}

Status ServerPlatform::destroyAggregateDevice(ObjectID device) {
  SoundServer::Lock lock(server());
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  AggregateDevice& d = *it->second;
  // Procs are shared pointers, so one may outlive its map entry; clearing the flag first lets such
  // a holder see it stopped.
  for (auto& [id, proc] : d.procs) proc->started.store(false);
  server_->releaseDevice(d);
  devices_.erase(it);
  return kNoError;
}

void ServerPlatform::releaseDevices() {
  for (auto& [id, device] : devices_) server_->releaseDevice(*device);
  devices_.clear();
}

Status ServerPlatform::createIOProcID(ObjectID device, dispatch::SerialQueue& queue, IOBlock block,
                                      IOProcID& outProcID) {
  outProcID = 0;
  if (!block) return kStatusBadArgument;
  SoundServer::Lock lock(server());
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = std::make_shared<IOProc>();
  proc->block = std::move(block);
  // Only the address is kept: the caller's queue must outlive the proc.
  proc->queue = &queue;
  outProcID = nextProcID_++;
  it->second->procs[outProcID] = std::move(proc);
  return kNoError;
}

Status ServerPlatform::findProc(ObjectID device, IOProcID procID, AggregateDevice*& d, IOProcs::iterator& proc) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  proc = it->second->procs.find(procID);
  if (proc == it->second->procs.end()) return kStatusUnknownProcID;
  d = it->second.get();
  return kNoError;
}

Status ServerPlatform::deviceStart(ObjectID device, IOProcID procID) {
  SoundServer::Lock lock(server());
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  // A device made before a reconnect fails here even when the server is back; it has to be created
  // again.
  if (!onLiveConnection(*d) || !server_->deviceRunnable(*d)) return kStatusDeviceDead;
  proc->second->started.store(true);
  return kNoError;
}

Status ServerPlatform::deviceStop(ObjectID device, IOProcID procID) {
  SoundServer::Lock lock(server());
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  // Runs while started is still true, and only for a started proc, so a second stop hands over
  // nothing.
  if (proc->second->started.load() && d->alive) server_->handOverLast(*d);
  proc->second->started.store(false);
  return kNoError;
}

Status ServerPlatform::destroyIOProcID(ObjectID device, IOProcID procID) {
  SoundServer::Lock lock(server());
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  proc->second->started.store(false);
  d->procs.erase(proc);
  return kNoError;
}

}  // namespace qelo::platform::server
