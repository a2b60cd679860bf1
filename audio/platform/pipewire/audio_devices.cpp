// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/audio_devices.h"

#include "audio/platform/pipewire/connection.h"

namespace qelo::platform::pipewire {

bool hasAudioDevices(const Options& options) {
  Connection connection(options.remote);
  Connection::Lock lock(connection);
  if (!connection.ensure() || !connection.sync()) return false;
  for (const auto& [id, node] : connection.nodes()) {
    const std::string& c = node.mediaClass;
    if (c.rfind("Audio/Sink", 0) == 0 || c.rfind("Audio/Source", 0) == 0 || c.rfind("Audio/Duplex", 0) == 0)
      return true;
  }
  return false;
}

}  // namespace qelo::platform::pipewire
