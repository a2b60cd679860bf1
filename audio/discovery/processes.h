// SPDX-License-Identifier: MIT
#pragma once

// Process queries shared by the tap's family search and the input listing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/platform/platform.h"

namespace qelo::discovery {

// The audio process object of a process; absent when the audio system has none.
std::optional<platform::ObjectID> processObject(int32_t pid);
// The parent of a process; absent when unknown, or when it is the kernel or init.
std::optional<int32_t> parentPid(int32_t pid);
// The executable's file name, else the process's short name.
std::optional<std::string> executableName(int32_t pid);
// Walks up to 8 ancestors of pid (parent first; pid itself is not tested) and
// returns the first for which matches is true.
std::optional<int32_t> findAncestor(int32_t pid, const std::function<bool(int32_t)>& matches);

}  // namespace qelo::discovery
