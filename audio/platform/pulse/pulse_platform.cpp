// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/pulse_platform.h"

#include "audio/platform/pulse/input_engine.h"
#include "audio/platform/pulse/server.h"
#include "audio/platform/pulse/tap_device.h"

namespace qelo::platform::pulse {

PulsePlatform::PulsePlatform() = default;

PulsePlatform::~PulsePlatform() {
  if (!server_) return;
  Server::Lock lock(*server_);
  releaseDevices();
}

Server& PulsePlatform::server() {
  std::lock_guard lock(serverMutex_);
  if (!server_) server_ = std::make_shared<Server>();
  return *server_;
}

void PulsePlatform::lockServer() { server().lock(); }
void PulsePlatform::unlockServer() { server_->unlock(); }
bool PulsePlatform::ensureServer() { return server_->ensure(); }
bool PulsePlatform::syncServer() { return server_->sync(); }
bool PulsePlatform::serverConnected() { return server_->connected(); }
const host::ProcessSource& PulsePlatform::processSource() { return server_->processSource(); }

std::set<int32_t> PulsePlatform::connectedPids() {
  std::set<int32_t> live;
  for (const auto& [index, client] : server_->clients())
    if (client.hostPid) live.insert(*client.hostPid);
  return live;
}

bool PulsePlatform::recordsInput(int32_t pid) {
  const Server& s = *server_;
  // Recording a microphone, not what a sink plays.
  bool running = false;
  for (const auto& [index, o] : s.sourceOutputs()) {
    if (o.corked || s.processOf(o.client) != pid) continue;
    auto source = s.sources().find(o.source);
    if (source != s.sources().end() && source->second.monitorOfSink == PA_INVALID_INDEX) running = true;
  }
  return running;
}

std::optional<std::string> PulsePlatform::vouchedAppId(int32_t pid) {
  // The server marks no client as sandboxed: only the id of the live sandbox
  // instance the process runs in is vouched for. application.id is the
  // client's own word.
  return host::sandboxAppIdOf(pid, server_->processSource());
}

bool PulsePlatform::deviceAlive(const server::AggregateDevice& d) {
  return d.alive && server_->connected() && server_->generation() == d.generation;
}

std::shared_ptr<InputEngine> PulsePlatform::makeInputEngine() {
  server();
  std::shared_ptr<Server> shared;
  {
    std::lock_guard lock(serverMutex_);
    shared = server_;
  }
  return std::make_shared<PulseInputEngine>(shared, observers(), inputSource());
}

int32_t PulsePlatform::consentAnswer() { return server_->ensure() ? 0 : 2; }

}  // namespace qelo::platform::pulse
