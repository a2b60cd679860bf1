// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace qelo::platform::host {

// CLOCK_MONOTONIC in nanoseconds: the host clock every buffer is stamped on.
uint64_t monotonicNow();

}  // namespace qelo::platform::host
