// SPDX-License-Identifier: MIT
// The sources a user can name as the microphone, with what each one is.

#include "audio/platform/pulse/pulse_platform.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

host::SourceKind kindOf(const SourceEntry& source) {
  if (source.monitorOfSink != PA_INVALID_INDEX) return host::SourceKind::monitor;
  if (source.driver == "module-null-source.c") return host::SourceKind::dummy;
  return host::SourceKind::capture;
}

std::vector<InputSource> PulsePlatform::inputSources() {
  Server& s = server();
  Server::Lock lock(s);
  std::vector<InputSource> sources;
  if (!s.ensure() || !s.sync()) return sources;
  for (const auto& [index, source] : s.sources()) {
    InputSource entry;
    entry.name = source.name;
    const host::SourceKind kind = kindOf(source);
    entry.kind = kind == host::SourceKind::monitor ? "monitor"
                 : kind == host::SourceKind::dummy ? "dummy"
                                                   : "microphone";
    entry.isDefault = source.name == s.defaultSourceName();
    sources.push_back(std::move(entry));
  }
  return sources;
}

}  // namespace qelo::platform::pulse
