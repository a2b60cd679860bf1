// SPDX-License-Identifier: MIT
#pragma once

// The microphone rule (server/microphone_choice.h) for the session manager's
// default source: which nodes are monitors or dummies.

#include <optional>
#include <string>

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/server/microphone_choice.h"

namespace qelo::platform::pipewire {

// What a source node is: a sink's monitor, a dummy, or a capture device.
server::SourceKind kindOf(const NodeInfo& node);

// Why node, the default source, is not a microphone; nothing when it is one
// or when the user configured it as the default source (chosen).
std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen);

}  // namespace qelo::platform::pipewire
