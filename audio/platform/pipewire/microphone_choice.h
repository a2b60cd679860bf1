// SPDX-License-Identifier: MIT
#pragma once

// Whether the source the session manager made the default is a microphone.
// With no capture device, session managers still name a default source: a
// sink's monitor (what the speakers play) or a dummy. Recording that as the
// user's voice would put the far side's speech, or silence, under "me"; such
// a source counts only when the user chose it.

#include <optional>
#include <string>

#include "audio/platform/pipewire/connection.h"

namespace qelo::platform::pipewire {

// Why node, the default source, is not a microphone; nothing when it is one
// or when the user configured it as the default source (chosen).
std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen);

}  // namespace qelo::platform::pipewire
