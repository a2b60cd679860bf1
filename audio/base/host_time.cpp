// SPDX-License-Identifier: MIT
#include "audio/base/host_time.h"

namespace qelo::base {

// Scales ticks by this shared ratio to nanoseconds, then seconds, in doubles so the product cannot
// wrap.
dispatch::Timebase timebase;

double hostSeconds(uint64_t ticks) {
  return static_cast<double>(ticks) * static_cast<double>(timebase.numerator) /
         static_cast<double>(timebase.denominator) / 1'000'000'000.0;
}

}  // namespace qelo::base
