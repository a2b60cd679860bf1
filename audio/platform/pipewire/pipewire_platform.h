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

namespace qelo::platform::pipewire {

// Statuses of this backend; 0 is success as everywhere.
constexpr Status kStatusUnknownObject = -1;
constexpr Status kStatusUnknownProperty = -2;
constexpr Status kStatusBadSize = -3;
constexpr Status kStatusBadQualifier = -4;
constexpr Status kStatusNoAudioServer = -5;
constexpr Status kStatusUnknownProcID = -6;
constexpr Status kStatusUnknownListener = -7;
constexpr Status kStatusBadArgument = -8;
constexpr Status kStatusUnsupported = -9;
constexpr Status kStatusDeviceDead = -10;
constexpr Status kStatusStreamRefused = -11;

struct Options {
  // The daemon's socket name; empty: PIPEWIRE_REMOTE or the default one.
  std::string remote;
};

// The format every tap delivers; the daemon converts what the tapped streams play.
inline AudioFormat tapFormat() { return AudioFormat{48000, 2, SampleType::float32, true}; }

class Connection;
struct Device;

// The platform on a PipeWire daemon. Nothing is opened until a call needs
// the daemon; a call after the daemon was lost connects again.
class PipewirePlatform final : public Platform {
 public:
  explicit PipewirePlatform(Options options = {});
  ~PipewirePlatform() override;
  PipewirePlatform(const PipewirePlatform&) = delete;
  PipewirePlatform& operator=(const PipewirePlatform&) = delete;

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
  // The daemon's access control is the consent: a client it does not restrict
  // may record what other clients play.
  ConsentService loadConsentService() override;
  bool processTapsSupported() override;
  std::optional<uint32_t> parentPid(int32_t) override;
  std::optional<std::string> executablePath(int32_t) override;
  std::optional<std::string> processName(int32_t) override;
  int32_t ownPid() override;
  std::function<int32_t(int32_t)> responsiblePidFunction() override { return {}; }
  std::optional<nlohmann::json> windowList() override;  // process_info.cpp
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

  Connection& connection();
  // Lock held: process objects, by pid, for the streams now in the graph.
  void refreshProcesses();
  std::optional<int32_t> pidOfObject(ObjectID object) const;
  Status readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                   std::vector<std::byte>& value, bool& isArray);
  // Lock held.
  void reconcileLinks(Device& device);
  // Whether a stream of process pid belongs to what the tap records.
  bool belongsToTap(const Tap& tap, int32_t pid);
  void deviceLost(Device& device);
  void deliver(Device& device, const std::shared_ptr<const struct Chunk>& chunk);

  const Options options_;
  dispatch::MonotonicClock clock_;
  std::mutex connectionMutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<host::ObserverHub> observers_;
  std::optional<std::string> inputSource_;  // under connectionMutex_

  // Guarded by the connection's lock.
  ObjectID nextObject_ = 0x100;
  std::map<int32_t, ObjectID> processObjects_;
  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, std::unique_ptr<Device>> devices_;
  std::vector<ListenerEntry> listeners_;
  IOProcID nextProcID_ = 1;
};

}  // namespace qelo::platform::pipewire
