// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/server/server_platform.h"

namespace qelo::platform::pulse {

using namespace server::status;
using server::tapFormat;

class Server;
struct TapDevice;

// The platform on a PulseAudio server. Nothing is opened until a call needs
// the server; a call after the server was lost connects again.
class PulsePlatform final : public server::ServerPlatform {
 public:
  PulsePlatform();
  ~PulsePlatform() override;
  PulsePlatform(const PulsePlatform&) = delete;
  PulsePlatform& operator=(const PulsePlatform&) = delete;

  Status createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) override;  // tap_device.cpp
  std::shared_ptr<InputEngine> makeInputEngine() override;
  std::vector<InputSource> inputSources() override;  // source_list.cpp

 private:
  Server& server();

  void lockServer() override;
  void unlockServer() override;
  bool ensureServer() override;
  bool syncServer() override;
  bool serverConnected() override;
  const host::ProcessSource& processSource() override;
  std::set<int32_t> connectedPids() override;
  bool recordsInput(int32_t pid) override;
  // The server lets every client record every monitor: wherever it answers,
  // recording what others play is granted.
  int32_t consentAnswer() override;
  std::optional<std::string> vouchedAppId(int32_t pid) override;
  bool deviceAlive(const server::AggregateDevice& device) override;
  bool deviceRunnable(const server::AggregateDevice& device) override;  // tap_device.cpp
  void handOverLast(server::AggregateDevice& device) override;          // tap_device.cpp
  void releaseDevice(server::AggregateDevice& device) override;         // tap_device.cpp

  // Lock held.
  void reconcile(TapDevice& device);
  void deviceLost(TapDevice& device);
  void flush(TapDevice& device, bool all);

  std::mutex serverMutex_;
  std::shared_ptr<Server> server_;
};

}  // namespace qelo::platform::pulse
