// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/host/process_family.h"
#include "audio/platform/platform.h"
#include "audio/platform/property_value.h"
#include "audio/platform/server/aggregate_device.h"
#include "audio/platform/server/observer_hub.h"
#include "audio/platform/server/sound_server.h"

namespace qelo::platform::server {

// The platform on a Linux sound server, whichever it is: process objects for
// the host processes connected to it, taps, aggregate devices with their IO
// procs and listeners, and the host's process information. It holds the
// server, made on first need, and asks it only what is the server's own.
//
// The bookkeeping is guarded by the server's lock.
class ServerPlatform final : public Platform, private DeviceOwner {
 public:
  using ServerFactory = std::function<std::shared_ptr<SoundServer>()>;
  // Nothing is opened until a call needs the server; a call after the server
  // was lost connects again.
  explicit ServerPlatform(ServerFactory makeServer);
  ~ServerPlatform() override;
  ServerPlatform(const ServerPlatform&) = delete;
  ServerPlatform& operator=(const ServerPlatform&) = delete;

  Status getPropertyDataSize(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&) override;
  Status getPropertyData(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&,
                         std::span<std::byte>) override;
  Status getPropertyString(ObjectID, const PropertyAddress&, std::optional<std::string>&) override;
  Status createProcessTap(const TapDescription&, ObjectID&) override;
  Status destroyProcessTap(ObjectID) override;
  Status createAggregateDevice(const AggregateDeviceDescription&, ObjectID&) override;   // server_devices.cpp
  Status destroyAggregateDevice(ObjectID) override;                                      // server_devices.cpp
  Status createIOProcID(ObjectID, dispatch::SerialQueue&, IOBlock, IOProcID&) override;  // server_devices.cpp
  Status deviceStart(ObjectID, IOProcID) override;                                       // server_devices.cpp
  Status deviceStop(ObjectID, IOProcID) override;                                        // server_devices.cpp
  Status destroyIOProcID(ObjectID, IOProcID) override;                                   // server_devices.cpp
  Status addPropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  Status removePropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  std::shared_ptr<InputEngine> makeInputEngine() override;
  void setInputSource(std::optional<std::string> name) override;
  std::vector<InputSource> inputSources() override;
  ObserverToken addConfigurationChangeObserver(const std::shared_ptr<InputEngine>&, std::function<void()>) override;
  void removeConfigurationChangeObserver(ObserverToken) override;
  int32_t microphoneAuthorization() override { return kAuthorizationAuthorized; }
  void requestMicrophoneAccess(std::function<void(bool)> completion) override;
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
    // Pids and requested pids: what newcomers are judged against.
    host::FamilyRoots roots;
  };
  struct ListenerEntry {
    ObjectID object;
    PropertyAddress address;
    dispatch::SerialQueue* queue;
    Listener listener;
    std::shared_ptr<std::atomic<bool>> active;
  };

  // The server, made on first use.
  SoundServer& server();

  // DeviceOwner
  bool rejudge(AggregateDevice& device,
               const std::function<std::optional<int32_t>(uint32_t stream)>& processOf) override;
  bool records(AggregateDevice& device, uint32_t stream, std::optional<int32_t> pid) override;
  void lost(AggregateDevice& device) override;

  // Lock held. Process objects, by pid, for the processes now connected.
  void refreshProcesses();
  std::optional<int32_t> pidOfObject(ObjectID object) const;
  Status readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                   PropertyValue& value);
  bool belongsToTap(const Tap& tap, int32_t pid);
  // Lock held. Whether the device is alive, on the live connection it was made on.
  bool onLiveConnection(const AggregateDevice& device) const;
  // Lock held. The device and its proc, or the status that says which is unknown.
  Status findProc(ObjectID device, IOProcID procID, AggregateDevice*& d, IOProcs::iterator& proc);
  // Lock held. Releases every device, as a platform going away does.
  void releaseDevices();
  std::optional<std::string> inputSource();

  dispatch::MonotonicClock clock_;
  const std::shared_ptr<ObserverHub> observers_;
  std::mutex inputSourceMutex_;
  std::optional<std::string> inputSource_;

  // Guarded by the server's lock.
  ObjectID nextObject_ = 0x100;
  std::map<int32_t, ObjectID> processObjects_;
  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, std::unique_ptr<AggregateDevice>> devices_;
  std::vector<ListenerEntry> listeners_;
  IOProcID nextProcID_ = 1;

  // Last, so that it goes first: what the server calls back into is still here.
  const ServerFactory makeServer_;
  std::mutex serverMutex_;
  std::shared_ptr<SoundServer> server_;
};

}  // namespace qelo::platform::server
