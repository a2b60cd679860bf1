#include "audio/platform/sim/sim_platform.h"

#include <unistd.h>

namespace qelo::platform::sim {

namespace {
constexpr Status kUnknownObject = -1;
}

SimPlatform::SimPlatform() = default;
SimPlatform::~SimPlatform() = default;

Status SimPlatform::getPropertyDataSize(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&) {
  return kUnknownObject;
}
Status SimPlatform::getPropertyData(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&,
                                    std::span<std::byte>) {
  return kUnknownObject;
}
Status SimPlatform::getPropertyString(ObjectID, const PropertyAddress&, std::optional<std::string>&) {
  return kUnknownObject;
}
Status SimPlatform::createProcessTap(const TapDescription&, ObjectID&) { return kUnknownObject; }
Status SimPlatform::destroyProcessTap(ObjectID) { return kUnknownObject; }
Status SimPlatform::createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) { return kUnknownObject; }
Status SimPlatform::destroyAggregateDevice(ObjectID) { return kUnknownObject; }
Status SimPlatform::createIOProcID(ObjectID, dispatch::SerialQueue&, IOBlock, IOProcID&) { return kUnknownObject; }
Status SimPlatform::deviceStart(ObjectID, IOProcID) { return kUnknownObject; }
Status SimPlatform::deviceStop(ObjectID, IOProcID) { return kUnknownObject; }
Status SimPlatform::destroyIOProcID(ObjectID, IOProcID) { return kUnknownObject; }
Status SimPlatform::addPropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) {
  return kUnknownObject;
}
Status SimPlatform::removePropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&,
                                           const Listener&) {
  return kUnknownObject;
}
std::shared_ptr<InputEngine> SimPlatform::makeInputEngine() { return nullptr; }
ObserverToken SimPlatform::addConfigurationChangeObserver(const std::shared_ptr<InputEngine>&,
                                                          std::function<void()>) {
  return 0;
}
void SimPlatform::removeConfigurationChangeObserver(ObserverToken) {}
int32_t SimPlatform::microphoneAuthorization() { return kAuthorizationAuthorized; }
void SimPlatform::requestMicrophoneAccess(std::function<void(bool)> completion) { completion(true); }
ConsentService SimPlatform::loadConsentService() { return {}; }
bool SimPlatform::processTapsSupported() { return true; }
std::optional<uint32_t> SimPlatform::parentPid(int32_t) { return std::nullopt; }
std::optional<std::string> SimPlatform::executablePath(int32_t) { return std::nullopt; }
std::optional<std::string> SimPlatform::processName(int32_t) { return std::nullopt; }
int32_t SimPlatform::ownPid() { return static_cast<int32_t>(::getpid()); }
std::function<int32_t(int32_t)> SimPlatform::responsiblePidFunction() { return {}; }
std::optional<nlohmann::json> SimPlatform::windowList() { return std::nullopt; }
dispatch::Clock& SimPlatform::clock() { return clock_; }

}  // namespace qelo::platform::sim

namespace qelo::platform {
std::unique_ptr<Platform> makeDefault() { return std::make_unique<sim::SimPlatform>(); }
}  // namespace qelo::platform
