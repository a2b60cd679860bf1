// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/host/observer_hub.h"
#include "audio/platform/host/process_family.h"
#include "audio/platform/platform.h"

namespace qelo::platform::pulse {

// Statuses of this backend; 0 is success as everywhere.
constexpr Status kStatusUnknownObject = -1;
constexpr Status kStatusUnknownProperty = -2;
constexpr Status kStatusBadSize = -3;
constexpr Status kStatusBadQualifier = -4;
constexpr Status kStatusNoAudioServer = -5;
constexpr Status kStatusUnknownProcID = -6;
constexpr Status kStatusUnknownListener = -7;
constexpr Status kStatusBadArgument = -8;
constexpr Status kStatusDeviceDead = -10;

// The format every tap delivers; the server converts what the tapped streams play.
inline AudioFormat tapFormat() { return AudioFormat{48000, 2, SampleType::float32, true}; }

class Server;
struct TapDevice;

// The platform on a PulseAudio server. Nothing is opened until a call needs
// the server; a call after the server was lost connects again.
class PulsePlatform final : public Platform {
 public:
  PulsePlatform();
  ~PulsePlatform() override;
  PulsePlatform(const PulsePlatform&) = delete;
  PulsePlatform& operator=(const PulsePlatform&) = delete;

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
  void setInputSource(std::optional<std::string> name) override;
  std::vector<InputSource> inputSources() override;  // source_list.cpp
  ObserverToken addConfigurationChangeObserver(const std::shared_ptr<InputEngine>&, std::function<void()>) override;
  void removeConfigurationChangeObserver(ObserverToken) override;
  int32_t microphoneAuthorization() override { return kAuthorizationAuthorized; }
  void requestMicrophoneAccess(std::function<void(bool)> completion) override;
  // The server lets every client record every monitor: wherever it answers,
  // recording what others play is granted.
  ConsentService loadConsentService() override;
  bool processTapsSupported() override;
  std::optional<uint32_t> parentPid(int32_t) override;
  std::optional<std::string> executablePath(int32_t) override;
  std::optional<std::string> processName(int32_t) override;
  int32_t ownPid() override;
  std::function<int32_t(int32_t)> responsiblePidFunction() override { return {}; }
  std::optional<nlohmann::json> windowList() override;
  dispatch::Clock& clock() override { return clock_; }

 private:
  struct Tap {
    TapDescription description;
    std::set<int32_t> pids;  // of the tapped processes; left out of a global tap
    host::FamilyRoots roots;
  };
  struct ListenerEntry {
    ObjectID object;
    PropertyAddress address;
    dispatch::SerialQueue* queue;
    Listener listener;
    std::shared_ptr<std::atomic<bool>> active;
  };

  Server& server();
  // Lock held: process objects, by pid, for the clients now connected.
  void refreshProcesses();
  std::optional<int32_t> pidOfObject(ObjectID object) const;
  Status readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                   std::vector<std::byte>& value, bool& isArray);
  // Lock held.
  void reconcile(TapDevice& device);
  void deviceLost(TapDevice& device);
  void flush(TapDevice& device, bool all);
  bool belongsToTap(const Tap& tap, int32_t pid);

  dispatch::MonotonicClock clock_;
  std::mutex serverMutex_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<host::ObserverHub> observers_;
  std::optional<std::string> inputSource_;  // under serverMutex_

  // Guarded by the server's lock.
  ObjectID nextObject_ = 0x100;
  std::map<int32_t, ObjectID> processObjects_;
  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, std::unique_ptr<TapDevice>> devices_;
  std::vector<ListenerEntry> listeners_;
  IOProcID nextProcID_ = 1;
};

}  // namespace qelo::platform::pulse
