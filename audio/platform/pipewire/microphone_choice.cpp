// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/microphone_choice.h"

namespace qelo::platform::pipewire {

server::SourceKind kindOf(const NodeInfo& node) {
  // A prefix test, made before the factory is looked at: a support.null-audio-sink node of class
  // "Audio/Sink" is a monitor, while one of class "Audio/Source/Virtual" falls through to dummy.
  if (node.mediaClass.rfind("Audio/Sink", 0) == 0) return server::SourceKind::monitor;
  if (node.factoryName == "support.null-audio-sink" || node.mediaClass == "Audio/Source/Virtual")
    return server::SourceKind::dummy;
  return server::SourceKind::capture;
}

std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen) {
  return server::notAMicrophone(node.name, kindOf(node), chosen, "wpctl set-default");
}

}  // namespace qelo::platform::pipewire
