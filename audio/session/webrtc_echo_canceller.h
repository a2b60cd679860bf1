// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/session/echo_canceller.h"

namespace qelo::session {

struct WebrtcEchoOptions {
  // The canceller's filter spans 48 ms by default; the extended one 128 ms.
  bool extendedFilter = true;
  // Let the library find the echo's delay from the signals instead of
  // trusting the delay we report.
  bool delayAgnostic = true;
  // The delay we report between `them` and its echo in `me`.
  int streamDelayMs = 0;
  // 0 low, 1 moderate, 2 high: how hard the non-linear stage suppresses
  // what the linear filter leaves.
  int suppressionLevel = 1;
};

// The audio-processing module's echo canceller (0.3's), with every other
// stage of the module (high-pass, noise reduction, gain control) off.
std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoOptions& options = {});

}  // namespace qelo::session
