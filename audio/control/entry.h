// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/platform/platform.h"

namespace qelo::control {

// Start-up on the platform that makePlatform creates, the reader thread and
// the control loop; never returns. The platform is made here, after the
// termination signals are blocked, so that no thread it starts can take them.
[[noreturn]] int runProcess(std::unique_ptr<platform::Platform> (*makePlatform)());

}  // namespace qelo::control
