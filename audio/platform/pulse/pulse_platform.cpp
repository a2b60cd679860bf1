// SPDX-License-Identifier: MIT
// The platform on a PulseAudio server, and what the server tells it about
// its clients.

#include "audio/platform/pulse/pulse_platform.h"

#include "audio/platform/pulse/input_engine.h"
#include "audio/platform/pulse/server.h"
#include "audio/platform/server/server_platform.h"

namespace qelo::platform::pulse {

std::unique_ptr<Platform> makePlatform() {
  return std::make_unique<server::ServerPlatform>([] { return std::make_shared<Server>(); });
}

std::set<int32_t> Server::connectedPids() const { return server::hostPidsOf(clients_); }

bool Server::recordsInput(int32_t pid) const {
  // Recording a microphone, not what a sink plays.
  bool running = false;
  for (const auto& [index, o] : sourceOutputs_) {
    if (o.corked || processOf(o.client) != pid) continue;
    auto source = sources_.find(o.source);
    if (source != sources_.end() && source->second.monitorOfSink == PA_INVALID_INDEX) running = true;
  }
  return running;
}

std::optional<std::string> Server::vouchedAppId(int32_t pid) const {
  // The server marks no client as sandboxed: only the id of the live sandbox
  // instance the process runs in is vouched for. application.id is the
  // client's own word.
  return host::sandboxAppIdOf(pid, processes_);
}

server::Consent Server::consentAnswer() { return ensure() ? server::Consent::granted : server::Consent::noAnswer; }

std::shared_ptr<InputEngine> Server::makeInputEngine(std::shared_ptr<server::ObserverHub> hub,
                                                     std::optional<std::string> named) {
  return std::make_shared<PulseInputEngine>(shared_from_this(), std::move(hub), std::move(named));
}

}  // namespace qelo::platform::pulse
