// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelo::discovery {

// Process id → titles of its on-screen windows, in window-list order, each once.
using WindowTitleMap = std::map<int32_t, std::vector<std::string>>;

// One entry per process that is running audio input right now, in the audio
// system's order: {"bundleId", "name", "pid", "windowTitles"}. Never this program.
// With all, every process the audio system knows, whatever its streams do.
nlohmann::json inputProcesses(bool all = false);

WindowTitleMap windowTitles();
// The titles of the process itself, else of the process responsible for it,
// else of its nearest ancestor (up to 8 up) that has any; lists are never merged.
std::vector<std::string> titles(int32_t pid, const WindowTitleMap& map);

}  // namespace qelo::discovery
