// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/server/server_platform.h"

namespace qelo::platform::pipewire {

using namespace server::status;
using server::tapFormat;

struct Options {
  // The daemon's socket name; empty: PIPEWIRE_REMOTE or the default one.
  std::string remote;
};

class Connection;
struct Device;

// The platform on a PipeWire daemon. Nothing is opened until a call needs
// the daemon; a call after the daemon was lost connects again.
class PipewirePlatform final : public server::ServerPlatform {
 public:
  explicit PipewirePlatform(Options options = {});
  ~PipewirePlatform() override;
  PipewirePlatform(const PipewirePlatform&) = delete;
  PipewirePlatform& operator=(const PipewirePlatform&) = delete;

  Status createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) override;  // tap_device.cpp
  std::shared_ptr<InputEngine> makeInputEngine() override;
  std::vector<InputSource> inputSources() override;  // source_list.cpp

 private:
  Connection& connection();

  void lockServer() override;
  void unlockServer() override;
  bool ensureServer() override;
  bool syncServer() override;
  bool serverConnected() override;
  const host::ProcessSource& processSource() override;
  std::set<int32_t> connectedPids() override;
  bool recordsInput(int32_t pid) override;
  // A client the daemon's access control does not restrict may record what
  // other clients play.
  int32_t consentAnswer() override;
  std::optional<std::string> vouchedAppId(int32_t pid) override;
  bool deviceAlive(const server::AggregateDevice& device) override;
  bool deviceRunnable(const server::AggregateDevice& device) override;  // tap_device.cpp
  void handOverLast(server::AggregateDevice& device) override;          // tap_device.cpp
  void releaseDevice(server::AggregateDevice& device) override;         // tap_device.cpp

  // Lock held.
  void reconcileLinks(Device& device);
  void deviceLost(Device& device);
  void deliver(Device& device, const std::shared_ptr<const struct Chunk>& chunk);

  const Options options_;
  std::mutex connectionMutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace qelo::platform::pipewire
