// SPDX-License-Identifier: MIT
#include "audio/platform/host/host_time.h"

#include <time.h>

namespace qelo::platform::host {

// Folds both parts of one clock reading into a single 64-bit count: 2 s and 5 ns become
// 2000000005.
uint64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

}  // namespace qelo::platform::host
