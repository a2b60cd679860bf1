// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/base/frames.h"

namespace qelo::control {

using base::Json;

using CommandHandler = void (*)(const std::optional<Json>& id, const Json& command);

// Parses one command line and runs its command, or reports why it cannot.
// Runs on `control` only.
void handle(const std::string& line);

// The handler of a command name (exact, case-sensitive match); null for a
// name that is none of the commands.
CommandHandler findCommand(std::string_view name);

}  // namespace qelo::control
