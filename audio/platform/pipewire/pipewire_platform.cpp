// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/pipewire_platform.h"

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/device.h"
#include "audio/platform/pipewire/input_engine.h"

namespace qelo::platform::pipewire {

PipewirePlatform::PipewirePlatform(Options options) : options_(std::move(options)) {}

PipewirePlatform::~PipewirePlatform() {
  if (!connection_) return;
  Connection::Lock lock(*connection_);
  releaseDevices();
}

Connection& PipewirePlatform::connection() {
  std::lock_guard lock(connectionMutex_);
  if (!connection_) connection_ = std::make_shared<Connection>(options_.remote);
  return *connection_;
}

void PipewirePlatform::lockServer() { connection().lock(); }
void PipewirePlatform::unlockServer() { connection_->unlock(); }
bool PipewirePlatform::ensureServer() { return connection_->ensure(); }
bool PipewirePlatform::syncServer() { return connection_->sync(); }
bool PipewirePlatform::serverConnected() { return connection_->connected(); }
const host::ProcessSource& PipewirePlatform::processSource() { return connection_->processSource(); }

std::set<int32_t> PipewirePlatform::connectedPids() {
  std::set<int32_t> live;
  for (const auto& [id, client] : connection_->clients())
    if (client.hostPid) live.insert(*client.hostPid);
  return live;
}

bool PipewirePlatform::recordsInput(int32_t pid) {
  const Connection& c = *connection_;
  for (const auto& [id, n] : c.nodes())
    if (n.mediaClass == "Stream/Input/Audio" && n.state == PW_NODE_STATE_RUNNING && c.processOf(n) == pid) return true;
  return false;
}

std::optional<std::string> PipewirePlatform::vouchedAppId(int32_t pid) {
  const Connection& c = *connection_;
  // Only an id the system vouches for: the one the daemon's access control
  // recorded for a client it marked as sandboxed (a client may add
  // pipewire.* keys the daemon left unset, but not change pipewire.access),
  // else the id of the live sandbox instance the process runs in.
  // application.id is the client's own word and any client may name
  // another's.
  for (const auto& [id, client] : c.clients()) {
    if (client.hostPid != pid || client.access.value_or("") != "flatpak" || !client.portalAppId ||
        client.portalAppId->empty())
      continue;
    return client.portalAppId;
  }
  return host::sandboxAppIdOf(pid, c.processSource());
}

bool PipewirePlatform::deviceAlive(const server::AggregateDevice& device) {
  const Connection& c = *connection_;
  const auto& dev = static_cast<const Device&>(device);
  return dev.alive && c.connected() && c.generation() == dev.generation && dev.stream &&
         dev.stream->state() != CaptureStream::State::failed;
}

std::shared_ptr<InputEngine> PipewirePlatform::makeInputEngine() {
  connection();
  std::shared_ptr<Connection> shared;
  {
    std::lock_guard lock(connectionMutex_);
    shared = connection_;
  }
  return std::make_shared<PipewireInputEngine>(shared, observers(), inputSource());
}

int32_t PipewirePlatform::consentAnswer() {
  Connection& c = *connection_;
  if (!c.ensure() || !c.sync()) return 2;
  const ClientInfo* self = c.ownClient();
  if (!self) return 2;
  // Without the access module every client is unrestricted.
  const std::string access = self->access.value_or("unrestricted");
  return access == "unrestricted" ? 0 : 1;
}

}  // namespace qelo::platform::pipewire
