// SPDX-License-Identifier: MIT
// The backend of a Linux desktop, chosen once at start: PipeWire where its
// daemon has audio devices (it then also serves PulseAudio clients), else a
// PulseAudio server where one answers, else PipeWire, which answers every
// command without a server. Only the PulseAudio server is logged: PipeWire
// is what the program has always used, and its runs stay as quiet as ever.

#include "audio/base/log.h"
#include "audio/platform/pipewire/audio_devices.h"
#include "audio/platform/pipewire/pipewire_platform.h"
#include "audio/platform/pulse/pulse_platform.h"
#include "audio/platform/pulse/server_check.h"

namespace qelo::platform {

std::unique_ptr<Platform> makeDefault() {
  if (pipewire::hasAudioDevices()) return pipewire::makePlatform();
  if (pulse::serverAnswers()) {
    base::log("audio server: PulseAudio (PipeWire has no audio device or is not running)");
    return pulse::makePlatform();
  }
  return pipewire::makePlatform();
}

}  // namespace qelo::platform
