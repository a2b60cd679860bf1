// SPDX-License-Identifier: MIT
#pragma once

// What /proc tells about one process, for any audio server backend.

#include <cstdint>
#include <optional>
#include <string>

namespace qelo::platform::host {

// The parent's pid (0 for a process whose parent is outside our pid
// namespace); absent when the process does not exist.
std::optional<uint32_t> parentPid(int32_t pid);

// The executable's path, without the mark of a file replaced since it started.
std::optional<std::string> executablePath(int32_t pid);

// The kernel's short name of the process (at most 15 bytes).
std::optional<std::string> processName(int32_t pid);

}  // namespace qelo::platform::host
