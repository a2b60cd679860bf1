// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/server_check.h"

#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

bool serverAnswers() {
  Server server;
  // Declared after the server, so it is released before ~Server locks again to disconnect.
  Server::Lock lock(server);
  return server.ensure();
}

}  // namespace qelo::platform::pulse
