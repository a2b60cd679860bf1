// SPDX-License-Identifier: MIT
#include "audio/platform/server/aggregate_device.h"

#include "audio/dispatch/clock.h"

namespace qelo::platform::server {

void deliver(const IOProcs& procs, std::shared_ptr<const void> owner, std::span<const float> samples, uint32_t channels,
             const AudioTimeStamp& inputTime, bool last) {
  for (const auto& [id, proc] : procs) {
    if (!proc->started.load()) continue;
    proc->queue->async([proc = proc, owner, samples, channels, inputTime, last] {
      if (!last && !proc->started.load()) return;
      AudioBuffer buffer;
      buffer.numberChannels = channels;
      buffer.dataByteSize = uint32_t(samples.size() * sizeof(float));
      // The interface hands out mutable memory; nobody writes to input.
      buffer.data = reinterpret_cast<std::byte*>(const_cast<float*>(samples.data()));
      const AudioTimeStamp now{dispatch::monotonicNanoseconds(), kTimeStampHostTimeValid};
      proc->block(now, std::span<const AudioBuffer>(&buffer, 1), inputTime, std::span<AudioBuffer>(), AudioTimeStamp{});
    });
  }
}

}  // namespace qelo::platform::server
