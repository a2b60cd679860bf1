// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/microphone_choice.h"

#include "audio/platform/server/microphone_choice.h"

namespace qelo::platform::pipewire {

std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen) {
  server::SourceKind kind = server::SourceKind::capture;
  if (node.mediaClass.rfind("Audio/Sink", 0) == 0)
    kind = server::SourceKind::monitor;
  else if (node.factoryName == "support.null-audio-sink" || node.mediaClass == "Audio/Source/Virtual")
    kind = server::SourceKind::dummy;
  return server::notAMicrophone(node.name, kind, chosen, "wpctl set-default");
}

}  // namespace qelo::platform::pipewire
