// SPDX-License-Identifier: MIT
// The platform on a PipeWire daemon, and what the daemon tells it about its
// clients.

#include "audio/platform/pipewire/pipewire_platform.h"

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/input_engine.h"
#include "audio/platform/server/server_platform.h"

namespace qelo::platform::pipewire {

std::unique_ptr<Platform> makePlatform(Options options) {
  return std::make_unique<server::ServerPlatform>(
      [remote = std::move(options.remote)] { return std::make_shared<Connection>(remote); });
}

std::set<int32_t> Connection::connectedPids() const { return server::hostPidsOf(clients_); }

bool Connection::recordsInput(int32_t pid) const {
  for (const auto& [id, n] : nodes_)
    if (n.mediaClass == "Stream/Input/Audio" && n.state == PW_NODE_STATE_RUNNING && processOf(n) == pid) return true;
  return false;
}

std::optional<std::string> Connection::vouchedAppId(int32_t pid) const {
  // Only an id the system vouches for: the one the daemon's access control
  // recorded for a client it marked as sandboxed (a client may add
  // pipewire.* keys the daemon left unset, but not change pipewire.access),
  // else the id of the live sandbox instance the process runs in.
  // application.id is the client's own word and any client may name
  // another's.
  for (const auto& [id, client] : clients_) {
    if (client.process.hostPid() != pid || client.access.value_or("") != "flatpak" || !client.portalAppId ||
        client.portalAppId->empty())
      continue;
    return client.portalAppId;
  }
  return host::sandboxAppIdOf(pid, processes_);
}

server::Consent Connection::consentAnswer() {
  if (!ensure() || !sync()) return server::Consent::noAnswer;
  const ClientInfo* self = ownClient();
  if (!self) return server::Consent::noAnswer;
  // Without the access module every client is unrestricted.
  const std::string access = self->access.value_or("unrestricted");
  return access == "unrestricted" ? server::Consent::granted : server::Consent::denied;
}

std::shared_ptr<InputEngine> Connection::makeInputEngine(std::shared_ptr<server::ObserverHub> hub,
                                                         std::optional<std::string> named) {
  return std::make_shared<PipewireInputEngine>(shared_from_this(), std::move(hub), std::move(named));
}

}  // namespace qelo::platform::pipewire
