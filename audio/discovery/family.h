// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::discovery {

// The audio process objects of the given processes and of their family: the
// processes they started (up to 8 generations down), the processes they are
// responsible for, and helpers whose bundle identifier extends theirs with a
// further component. In the audio system's order; never this program's own.
std::vector<platform::ObjectID> familyObjects(const std::vector<int32_t>& pids);

}  // namespace qelo::discovery
