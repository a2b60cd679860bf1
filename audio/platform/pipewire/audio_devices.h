// SPDX-License-Identifier: MIT
#pragma once

#include "audio/platform/pipewire/pipewire_platform.h"

namespace qelo::platform::pipewire {

// Whether a PipeWire daemon answers and has an audio device (a sink or a
// source of any kind). A daemon that only serves screen sharing has none.
bool hasAudioDevices(const Options& options = {});

}  // namespace qelo::platform::pipewire
