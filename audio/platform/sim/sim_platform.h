#pragma once

#include "audio/platform/platform.h"

namespace qelo::platform::sim {

// A deterministic platform for tests. Unscripted, it answers like a machine
// without an audio server: no process objects, no input device.
class SimPlatform : public Platform {
 public:
  SimPlatform();
  ~SimPlatform() override;

  Status getPropertyDataSize(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&) override;
  Status getPropertyData(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&,
                         std::span<std::byte>) override;
  Status getPropertyString(ObjectID, const PropertyAddress&, std::optional<std::string>&) override;
  Status createProcessTap(const TapDescription&, ObjectID&) override;
  Status destroyProcessTap(ObjectID) override;
  Status createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) override;
  Status destroyAggregateDevice(ObjectID) override;
  Status createIOProcID(ObjectID, dispatch::SerialQueue&, IOBlock, IOProcID&) override;
  Status deviceStart(ObjectID, IOProcID) override;
  Status deviceStop(ObjectID, IOProcID) override;
  Status destroyIOProcID(ObjectID, IOProcID) override;
  Status addPropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  Status removePropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  std::shared_ptr<InputEngine> makeInputEngine() override;
  ObserverToken addConfigurationChangeObserver(const std::shared_ptr<InputEngine>&, std::function<void()>) override;
  void removeConfigurationChangeObserver(ObserverToken) override;
  int32_t microphoneAuthorization() override;
  void requestMicrophoneAccess(std::function<void(bool)>) override;
  ConsentService loadConsentService() override;
  bool processTapsSupported() override;
  std::optional<uint32_t> parentPid(int32_t) override;
  std::optional<std::string> executablePath(int32_t) override;
  std::optional<std::string> processName(int32_t) override;
  int32_t ownPid() override;
  std::function<int32_t(int32_t)> responsiblePidFunction() override;
  std::optional<nlohmann::json> windowList() override;
  dispatch::Clock& clock() override;

 private:
  dispatch::ManualClock clock_;
};

}  // namespace qelo::platform::sim
