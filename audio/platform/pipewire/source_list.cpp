// SPDX-License-Identifier: MIT
// The sources a user can name as the microphone, with what each one is.

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/microphone_choice.h"
#include "audio/platform/pipewire/pipewire_platform.h"

namespace qelo::platform::pipewire {

std::vector<InputSource> PipewirePlatform::inputSources() {
  Connection& c = connection();
  Connection::Lock lock(c);
  std::vector<InputSource> sources;
  if (!c.ensure() || !c.sync()) return sources;
  const auto& defaultName = c.defaultSourceName();
  for (const auto& [id, node] : c.nodes()) {
    const bool sink = node.mediaClass.rfind("Audio/Sink", 0) == 0;
    if (!sink && node.mediaClass.rfind("Audio/Source", 0) != 0) continue;
    InputSource s;
    s.name = node.name;
    // The same rule that keeps an unchosen monitor or dummy from being the
    // default input decides the kind.
    s.kind = sink ? "monitor" : notAMicrophone(node, false) ? "dummy" : "microphone";
    s.isDefault = defaultName && *defaultName == node.name;
    sources.push_back(std::move(s));
  }
  return sources;
}

}  // namespace qelo::platform::pipewire
