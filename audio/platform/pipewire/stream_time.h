// SPDX-License-Identifier: MIT
#pragma once

// Where a capture stream's buffers lie on the host clock, worked out from the
// graph's time report alone: no daemon, no state but what the caller keeps.

#include <cstdint>
#include <optional>

#include "audio/platform/pipewire/library_version.h"
#include "audio/platform/pipewire/pw_headers.h"

namespace qelo::platform::pipewire {

// Nanoseconds that `frames` frames last at `rate` frames a second, rounded
// down; 0 for a rate of 0.
uint64_t framesToNs(uint64_t frames, uint32_t rate);
// Nanoseconds that `ticks` ticks of a graph clock last, each tick rate.num /
// rate.denom seconds (the unit of pw_time's ticks and delay), rounded toward
// zero; 0 for an unknown rate.
int64_t ticksToNs(int64_t ticks, spa_fraction rate);

// A buffer's place on the host clock.
struct Stamp {
  uint64_t hostTime = 0;       // CLOCK_MONOTONIC nanoseconds of its first frame
  bool timelineMoved = false;  // it does not continue the audio kept before it
  bool operator==(const Stamp&) const = default;
};

// What stamping a buffer needs besides the time report of its cycle.
struct StampContext {
  uint32_t rate = 0;  // the stream's
  LibraryGeneration generation = LibraryGeneration::v1;
  // pw_time.buffered as the previous cycle left it: what the stream's
  // converter held when this cycle's audio went in; 0 in a stream's first.
  uint64_t heldBefore = 0;
  // Frames between the buffer's first frame and the first of the cycle's own
  // buffer, the newest: buffers that queued up before it lie back to back
  // before it. 0 for the newest buffer itself.
  uint64_t framesBeforeNewest = 0;
  // Host time where the audio kept before this buffer ended; none when
  // nothing kept is continued (a new stream, or audio that was dropped).
  std::optional<uint64_t> previousEnd;
};

// The stamp of one buffer dequeued in the cycle whose time report is `time`.
Stamp stampBuffer(const pw_time& time, const StampContext& context);

}  // namespace qelo::platform::pipewire
