// SPDX-License-Identifier: MIT
#pragma once

// Host-clock ticks as seconds, for the time stamps of audio buffers.

#include <cstdint>

#include "audio/dispatch/clock.h"

namespace qelo::base {

// Tick-to-nanosecond ratio of the host clock; set once at start.
extern dispatch::Timebase timebase;

double hostSeconds(uint64_t ticks);

}  // namespace qelo::base
