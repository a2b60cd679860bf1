// SPDX-License-Identifier: MIT
#include "audio/platform/server/aggregate_device.h"

#include "audio/dispatch/clock.h"

namespace qelo::platform::server {

// Queues one task per started proc, each with its own copy of the buffer descriptor, which still
// points into the caller's samples.
void deliver(const IOProcs& procs, std::shared_ptr<const void> owner, std::span<const float> samples, uint32_t channels,
             const AudioTimeStamp& inputTime, bool last) {
  const AudioBuffer buffer{channels, uint32_t(samples.size_bytes()), std::as_bytes(samples).data()};
  for (const auto& [id, proc] : procs) {
    if (!proc->started.load()) continue;
    proc->queue->async([proc = proc, owner, buffer, inputTime, last] {
      // A stop can come between queueing and running, so the flag is read again; last skips only
      // this second check, not the one before queueing.
      if (!last && !proc->started.load()) return;
      const AudioTimeStamp now{dispatch::monotonicNanoseconds(), kTimeStampHostTimeValid};
      proc->block(now, std::span<const AudioBuffer>(&buffer, 1), inputTime, std::span<AudioBuffer>(), AudioTimeStamp{});
    });
  }
}

}  // namespace qelo::platform::server
