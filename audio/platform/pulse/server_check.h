// SPDX-License-Identifier: MIT
#pragma once

namespace qelo::platform::pulse {

// Whether a PulseAudio server answers where the environment points clients
// (PULSE_SERVER, else the user's runtime folder); never starts one.
bool serverAnswers();

}  // namespace qelo::platform::pulse
