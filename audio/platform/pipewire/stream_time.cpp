// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/stream_time.h"

#include <cstdlib>

namespace qelo::platform::pipewire {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
// What a driver's clock moves a cycle's stamp by besides its frames: drift
// and the smoothing of its rate, a few microseconds per cycle.
constexpr int64_t kStampSlackNs = 10'000;
}  // namespace

// Whole seconds first: a driver's position counts from its start, which for
// some drivers is the machine's boot, and its product with a billion passes
// the 64-bit range after about 53 hours at 48 kHz.
uint64_t framesToNs(uint64_t frames, uint32_t rate) {
  if (rate == 0) return 0;
  return frames / rate * uint64_t(kNsPerSecond) + frames % rate * uint64_t(kNsPerSecond) / rate;
}

int64_t ticksToNs(int64_t ticks, spa_fraction rate) {
  if (rate.denom == 0) return 0;
  const int64_t scaled = ticks * int64_t(rate.num);  // in 1/denom seconds
  const int64_t denom = rate.denom;
  return scaled / denom * kNsPerSecond + scaled % denom * kNsPerSecond / denom;
}

Stamp stampBuffer(const pw_time& time, const StampContext& context) {
  // The delay is the graph's, up to our port; a stream at another rate than
  // the graph's also holds frames in its converter (seen: a 16 kHz
  // microphone placed 29 samples late without them). Libraries before 1.0
  // count those at the graph's rate, later ones at the stream's (measured on
  // 0.3.65 and 1.4.2: the other reading is off by the ratio of the rates).
  // The count is what the converter holds after this cycle; this cycle's
  // audio starts with what it held before, none in a stream's first cycle
  // (seen: its buffer stamped 29 samples early, a hole after it).
  const int64_t heldNs = context.generation == LibraryGeneration::v1
                             ? int64_t(framesToNs(context.heldBefore, context.rate))
                             : ticksToNs(int64_t(context.heldBefore), time.rate);
  const int64_t delayNs = ticksToNs(time.delay, time.rate) + heldNs;
  const uint64_t first = uint64_t(time.now - delayNs) - framesToNs(context.framesBeforeNewest, context.rate);
  // The graph's stamps are exact but for whole frames: those the converter
  // holds are counted at the stream's rate, the delay at the graph's. A
  // stream that moved to another driver is stamped on that driver's cycles
  // (seen: 0.1 ms off the old ones, 2 samples of ours).
  const int64_t exactNs = int64_t(framesToNs(1, context.rate)) + kStampSlackNs + ticksToNs(1, time.rate);
  const bool moved = !context.previousEnd || std::llabs(int64_t(first - *context.previousEnd)) > exactNs;
  return {first, moved};
}

}  // namespace qelo::platform::pipewire
