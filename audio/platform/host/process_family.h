// SPDX-License-Identifier: MIT
#pragma once

// The family a process tap records: the processes it was made for, what they
// start, and the other processes of their sandbox instance. A stream is
// judged against it when it appears, whatever server it plays to.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "audio/platform/host/host_processes.h"

namespace qelo::platform::host {

// The family's roots: pid -> the start time its process had when the tap
// was made. A later process that gets one of these pids is no root.
using FamilyRoots = std::map<int32_t, uint64_t>;

// The roots for pids; a pid that names no live process is dropped, so that
// nobody who gets it later is recorded.
FamilyRoots familyRoots(const std::vector<int32_t>& pids, const ProcessSource& source);

// Whether process pid belongs to the family: a root still alive, a process
// started by one (up to 8 generations down, through parentOf), or a process
// of the same sandbox instance as a live root.
bool inFamily(const FamilyRoots& roots, int32_t pid, const ProcessSource& source,
              const std::function<std::optional<uint32_t>(int32_t)>& parentOf);

}  // namespace qelo::platform::host
