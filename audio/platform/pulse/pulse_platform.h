// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/platform/platform.h"

namespace qelo::platform::pulse {

// The platform on a PulseAudio server. Nothing is opened until a call needs
// the server; a call after the server was lost connects again.
std::unique_ptr<Platform> makePlatform();

}  // namespace qelo::platform::pulse
