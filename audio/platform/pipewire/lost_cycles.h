// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "audio/platform/pipewire/pw_headers.h"

namespace qelo::platform::pipewire {

// The graph's position (ticks, at its own rate) says which stretch of its
// timeline a process call's buffers cover: the newest buffer starts at ticks
// and the older ones right before it. A stretch the graph ran between the end
// of the previous call's audio and the start of this one's never reached the
// stream: those cycles are lost. Only the position tells; the stamps alone
// cannot, as they also jump when the stream is moved to another driver or the
// quantum changes, with nothing lost.
class LostCycles {
 public:
  // Nanoseconds of the graph's timeline that ran before this call's buffers
  // and after the previous call's without reaching the stream. `time` is the
  // call's time report, `olderFrames` what its buffers but the newest hold,
  // `newestFrames` what the newest holds, `rate` the stream's.
  uint64_t count(const pw_time& time, uint64_t olderFrames, uint32_t newestFrames, uint32_t rate);
  // The stream was not scheduled for a while (nothing linked, or the graph
  // suspended it): that was no loss, and it may come back on another driver,
  // whose position counts from its own start.
  void restart() { coveredUntilNs_ = -1; }

 private:
  int64_t coveredUntilNs_ = -1;  // graph time where the previous call's audio ended
  int64_t lastCallNs_ = 0;       // host time of the previous call's cycle
  uint32_t cycleFrames_ = 0;     // the previous call's newest buffer, in frames
  uint32_t cycleRate_ = 0;       // and the graph's rate then
};

}  // namespace qelo::platform::pipewire
