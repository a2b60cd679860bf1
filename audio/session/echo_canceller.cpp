// SPDX-License-Identifier: MIT
#include "audio/session/echo_canceller.h"

#include "audio/session/speex_echo_canceller.h"

namespace qelo::session {

std::unique_ptr<EchoCanceller> makeEchoCanceller() { return makeSpeexEchoCanceller(); }

}  // namespace qelo::session
