// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/microphone_choice.h"

namespace qelo::platform::pipewire {

std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen) {
  if (chosen) return std::nullopt;
  const std::string unchosen = ", and it was not chosen as the default source (wpctl set-default)";
  if (node.mediaClass.rfind("Audio/Sink", 0) == 0)
    return "the default source \"" + node.name + "\" is the monitor of a sink (what it plays), not a microphone" +
           unchosen;
  if (node.factoryName == "support.null-audio-sink" || node.mediaClass == "Audio/Source/Virtual")
    return "the default source \"" + node.name + "\" is a dummy source, not a microphone" + unchosen;
  return std::nullopt;
}

}  // namespace qelo::platform::pipewire
