// SPDX-License-Identifier: MIT
// The sources a user can name as the microphone, with what each one is.

#include "audio/platform/pulse/pulse_platform.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

server::SourceKind kindOf(const SourceEntry& source) {
  if (source.monitorOfSink != PA_INVALID_INDEX) return server::SourceKind::monitor;
  if (source.driver == "module-null-source.c") return server::SourceKind::dummy;
  return server::SourceKind::capture;
}

std::vector<InputSource> PulsePlatform::inputSources() {
  Server& s = server();
  Server::Lock lock(s);
  std::vector<InputSource> sources;
  if (!s.ensure() || !s.sync()) return sources;
  for (const auto& [index, source] : s.sources()) {
    InputSource entry;
    entry.name = source.name;
    const server::SourceKind kind = kindOf(source);
    entry.kind = kind == server::SourceKind::monitor ? "monitor"
                 : kind == server::SourceKind::dummy ? "dummy"
                                                     : "microphone";
    entry.isDefault = source.name == s.defaultSourceName();
    sources.push_back(std::move(entry));
  }
  return sources;
}

}  // namespace qelo::platform::pulse
