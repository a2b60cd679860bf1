// SPDX-License-Identifier: MIT
#pragma once

// The microphone rule (host/microphone_choice.h) for the session manager's
// default source: which nodes are monitors or dummies.

#include <optional>
#include <string>

#include "audio/platform/pipewire/connection.h"

namespace qelo::platform::pipewire {

// Why node, the default source, is not a microphone; nothing when it is one
// or when the user configured it as the default source (chosen).
std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen);

}  // namespace qelo::platform::pipewire
