// SPDX-License-Identifier: MIT
// The sources a user can name as the microphone, with what each one is.

#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

server::SourceKind kindOf(const SourceEntry& source) {
  if (source.monitorOfSink != PA_INVALID_INDEX) return server::SourceKind::monitor;
  if (source.driver == "module-null-source.c") return server::SourceKind::dummy;
  return server::SourceKind::capture;
}

std::vector<InputSource> Server::inputSources() {
  std::vector<InputSource> sources;
  for (const auto& [index, source] : sources_) {
    InputSource entry;
    entry.name = source.name;
    entry.kind = server::kindName(kindOf(source));
    entry.isDefault = source.name == defaultSource_;
    sources.push_back(std::move(entry));
  }
  return sources;
}

}  // namespace qelo::platform::pulse
