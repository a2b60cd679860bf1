#pragma once

namespace qelo::control {

// Start-up, the reader thread and the control loop; never returns.
[[noreturn]] int runProcess();

}  // namespace qelo::control
