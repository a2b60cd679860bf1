// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/session/echo_canceller.h"

namespace qelo::session {

struct SpeexEchoOptions {
  // The adaptive filter's length: it must span the device latency plus the
  // room's reverberation, or the echo beyond it stays.
  int tailMs = 500;
  // Residual echo suppression after the linear filter (the preprocessor's).
  bool residualSuppression = true;
  // The most the residual suppressor takes out, in dB (negative): while only
  // the far end talks, and while the near end talks too.
  int echoSuppressDb = -40;
  int echoSuppressActiveDb = -15;
};

// The speexdsp echo canceller (MDF), with its preprocessor's residual echo
// suppression; noise reduction, gain control and dereverberation stay off so
// that the user's own voice passes as the microphone delivers it, but for
// the canceller's own DC notch: what lies below ~50 Hz is taken out, and the
// phase of the lowest voice harmonics moves a little (bench/echo measures
// that as a -12 dB change to `me` where there is no echo at all).
std::unique_ptr<EchoCanceller> makeSpeexEchoCanceller(const SpeexEchoOptions& options = {});

}  // namespace qelo::session
