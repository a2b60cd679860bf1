// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/lost_cycles.h"

#include "audio/platform/pipewire/stream_time.h"

namespace qelo::platform::pipewire {

namespace {
// Cycles further apart than this from where the previous one ended are a
// gap in the graph's timeline (lost, or the graph ran without us).
constexpr int64_t kGapToleranceNs = 4'000'000;
}  // namespace

uint64_t LostCycles::count(const pw_time& time, uint64_t olderFrames, uint32_t newestFrames, uint32_t rate) {
  if (time.rate.denom == 0 || time.rate.num == 0) return 0;
  const int64_t positionNs = ticksToNs(int64_t(time.ticks), time.rate);
  const int64_t startNs = positionNs - int64_t(framesToNs(olderFrames, rate));
  // A new quantum or graph rate: the driver was reconfigured, and its
  // position moved on while no cycle ran at all (seen: 85 ms on a change of
  // quantum from 256 to 2048). Nothing played then, so nothing was missed.
  // A stream converted from another rate gets a frame more or less now and
  // then; that is no new quantum.
  const uint64_t change = newestFrames > cycleFrames_ ? newestFrames - cycleFrames_ : cycleFrames_ - newestFrames;
  const bool reconfigured = (cycleFrames_ != 0 && change * 8 > cycleFrames_) || time.rate.denom != cycleRate_;
  cycleFrames_ = newestFrames;
  cycleRate_ = time.rate.denom;
  // Cycles we missed ran between our calls: a stretch longer than the time
  // that passed is another driver's position, after a move to it (seen: a
  // tap that moved from the dummy driver to a sink's counted seven hours,
  // the dummy's position since boot).
  const int64_t gapNs = startNs - coveredUntilNs_;
  const bool fits = gapNs <= time.now - lastCallNs_ + kGapToleranceNs;
  const bool lost = coveredUntilNs_ >= 0 && !reconfigured && fits && gapNs > kGapToleranceNs;
  lastCallNs_ = time.now;
  coveredUntilNs_ = positionNs + int64_t(framesToNs(newestFrames, rate));
  return lost ? uint64_t(gapNs) : 0;
}

}  // namespace qelo::platform::pipewire
