// SPDX-License-Identifier: MIT
#pragma once

// Diagnostic lines on standard error, which every layer writes.

#include <string>

namespace qelo::base {

// One diagnostic line on standard error: "qelo-audio: " + message + "\n".
void log(const std::string& message);

}  // namespace qelo::base
