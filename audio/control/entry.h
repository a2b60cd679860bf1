#pragma once

#include <memory>

#include "audio/platform/platform.h"

namespace qelo::control {

// Start-up on the given platform, the reader thread and the control loop;
// never returns.
[[noreturn]] int runProcess(std::unique_ptr<platform::Platform> backend);

}  // namespace qelo::control
