// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "audio/platform/platform.h"

namespace qelo::platform::server {

struct IOProc {
  IOBlock block;
  dispatch::SerialQueue* queue = nullptr;
  std::atomic<bool> started{false};
};

using IOProcs = std::map<IOProcID, std::shared_ptr<IOProc>>;

struct AggregateDevice;

// What a device asks of the platform that made it; the server's lock held.
class DeviceOwner {
 public:
  // Forgets the judgement of every stream gone or now played by another
  // process than when it was judged (processOf: the process of a stream now;
  // absent when the stream is gone or nobody's). False when the device's tap
  // is gone: nothing about the device is to change then.
  virtual bool rejudge(AggregateDevice& device,
                       const std::function<std::optional<int32_t>(uint32_t stream)>& processOf) = 0;
  // Whether the device records a stream played by process pid (absent: the
  // process is not known for sure); judged once per stream.
  virtual bool records(AggregateDevice& device, uint32_t stream, std::optional<int32_t> pid) = 0;
  // The device died: it lets go of its streams, and its 'livn' listeners are
  // told, on their queues. Once.
  virtual void lost(AggregateDevice& device) = 0;

 protected:
  ~DeviceOwner() = default;
};

// What every backend's aggregate device holds: the tap it records, the
// connection it was made on, and the IO procs it feeds.
struct AggregateDevice {
  DeviceOwner* owner = nullptr;
  ObjectID id = kNoObject;
  ObjectID tap = kNoObject;
  bool global = false;
  uint64_t generation = 0;  // of the connection the device was made on
  bool alive = true;
  uint64_t watch = 0;
  // Streams judged so far: stream -> (its process, whether it is recorded).
  // Judged once, when the stream's process is first known.
  std::map<uint32_t, std::pair<int32_t, bool>> judged;
  IOProcs procs;

  AggregateDevice() = default;
  virtual ~AggregateDevice() = default;
  AggregateDevice(const AggregateDevice&) = delete;
  AggregateDevice& operator=(const AggregateDevice&) = delete;
};

// Hands interleaved float frames to every started proc, on its queue. owner
// keeps the samples alive until the last proc has had them. A chunk marked
// last is the recording's last audio: a proc stopped meanwhile still gets it.
void deliver(const IOProcs& procs, std::shared_ptr<const void> owner, std::span<const float> samples, uint32_t channels,
             const AudioTimeStamp& inputTime, bool last);

}  // namespace qelo::platform::server
