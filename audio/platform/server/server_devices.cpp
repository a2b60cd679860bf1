// SPDX-License-Identifier: MIT
// The IO procs of aggregate devices, and their end.

#include "audio/platform/server/server_platform.h"

namespace qelo::platform::server {

Status ServerPlatform::destroyAggregateDevice(ObjectID device) {
  ServerLock lock(*this);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  AggregateDevice& d = *it->second;
  for (auto& [id, proc] : d.procs) proc->started.store(false);
  releaseDevice(d);
  devices_.erase(it);
  return kNoError;
}

void ServerPlatform::releaseDevices() {
  for (auto& [id, device] : devices_) releaseDevice(*device);
  devices_.clear();
}

Status ServerPlatform::createIOProcID(ObjectID device, dispatch::SerialQueue& queue, IOBlock block,
                                      IOProcID& outProcID) {
  outProcID = 0;
  if (!block) return kStatusBadArgument;
  ServerLock lock(*this);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = std::make_shared<IOProc>();
  proc->block = std::move(block);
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
  ServerLock lock(*this);
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  if (!deviceRunnable(*d)) return kStatusDeviceDead;
  proc->second->started.store(true);
  return kNoError;
}

Status ServerPlatform::deviceStop(ObjectID device, IOProcID procID) {
  ServerLock lock(*this);
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  if (proc->second->started.load() && d->alive) handOverLast(*d);
  proc->second->started.store(false);
  return kNoError;
}

Status ServerPlatform::destroyIOProcID(ObjectID device, IOProcID procID) {
  ServerLock lock(*this);
  AggregateDevice* d = nullptr;
  IOProcs::iterator proc;
  if (Status s = findProc(device, procID, d, proc); s != kNoError) return s;
  proc->second->started.store(false);
  d->procs.erase(proc);
  return kNoError;
}

}  // namespace qelo::platform::server
