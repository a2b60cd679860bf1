// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/session/echo_canceller.h"

namespace qelo::session {

// The 1.x audio-processing module's echo canceller (its own delay
// estimation and residual suppression), with every other stage off. Built
// only where that library is at hand (Debian 13, Ubuntu 24.04).
std::unique_ptr<EchoCanceller> makeWebrtc1EchoCanceller();

}  // namespace qelo::session
