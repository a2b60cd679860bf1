#include "audio/control/entry.h"

#include <cstdlib>

namespace qelo::control {

// Placeholder until the control loop lands.
int runProcess() { std::exit(0); }

}  // namespace qelo::control
