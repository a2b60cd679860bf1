// SPDX-License-Identifier: MIT
// The sources a user can name as the microphone, with what each one is.

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/microphone_choice.h"

namespace qelo::platform::pipewire {

std::vector<InputSource> Connection::inputSources() {
  std::vector<InputSource> sources;
  for (const auto& [id, node] : nodes_) {
    if (node.mediaClass.rfind("Audio/Sink", 0) != 0 && node.mediaClass.rfind("Audio/Source", 0) != 0) continue;
    InputSource s;
    s.name = node.name;
    // The same rule that keeps an unchosen monitor or dummy from being the
    // default input decides the kind.
    s.kind = server::kindName(kindOf(node));
    s.isDefault = defaultSource_ && *defaultSource_ == node.name;
    sources.push_back(std::move(s));
  }
  return sources;
}

}  // namespace qelo::platform::pipewire
