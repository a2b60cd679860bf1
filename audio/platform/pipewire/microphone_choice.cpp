// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/microphone_choice.h"

#include "audio/platform/host/microphone_choice.h"

namespace qelo::platform::pipewire {

std::optional<std::string> notAMicrophone(const NodeInfo& node, bool chosen) {
  host::SourceKind kind = host::SourceKind::capture;
  if (node.mediaClass.rfind("Audio/Sink", 0) == 0)
    kind = host::SourceKind::monitor;
  else if (node.factoryName == "support.null-audio-sink" || node.mediaClass == "Audio/Source/Virtual")
    kind = host::SourceKind::dummy;
  return host::notAMicrophone(node.name, kind, chosen, "wpctl set-default");
}

}  // namespace qelo::platform::pipewire
