// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/server/aggregate_device.h"
#include "audio/platform/server/backend_status.h"
#include "audio/platform/host/host_processes.h"
#include "audio/platform/server/observer_hub.h"
#include "audio/platform/host/process_family.h"
#include "audio/platform/platform.h"

namespace qelo::platform::server {

// The format every tap delivers; the server converts what the tapped streams play.
inline AudioFormat tapFormat() { return AudioFormat{48000, 2, SampleType::float32, true}; }

// What a platform on a Linux audio server keeps whatever the server: process
// objects for the host processes connected to it, taps, aggregate devices
// with their IO procs and listeners, and the host's process information. A
// backend supplies the server: its lock, its connection and what it knows
// about streams.
//
// The bookkeeping is guarded by the server's lock, which the server's own
// thread holds while it calls back.
class ServerPlatform : public Platform {
 public:
  ServerPlatform();
  ~ServerPlatform() override;
  ServerPlatform(const ServerPlatform&) = delete;
  ServerPlatform& operator=(const ServerPlatform&) = delete;

  Status getPropertyDataSize(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&) override;
  Status getPropertyData(ObjectID, const PropertyAddress&, std::span<const std::byte>, uint32_t&,
                         std::span<std::byte>) override;
  Status getPropertyString(ObjectID, const PropertyAddress&, std::optional<std::string>&) override;
  Status createProcessTap(const TapDescription&, ObjectID&) override;
  Status destroyProcessTap(ObjectID) override;
  Status destroyAggregateDevice(ObjectID) override;
  Status createIOProcID(ObjectID, dispatch::SerialQueue&, IOBlock, IOProcID&) override;
  Status deviceStart(ObjectID, IOProcID) override;
  Status deviceStop(ObjectID, IOProcID) override;
  Status destroyIOProcID(ObjectID, IOProcID) override;
  Status addPropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  Status removePropertyListener(ObjectID, const PropertyAddress&, dispatch::SerialQueue&, const Listener&) override;
  void setInputSource(std::optional<std::string> name) override;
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

 protected:
  struct Tap {
    TapDescription description;
    std::set<int32_t> pids;  // of the tapped processes; left out of a global tap
    // Pids and requested pids: what newcomers are judged against.
    host::FamilyRoots roots;
  };

  // Holds the server's lock for a scope.
  class ServerLock {
   public:
    explicit ServerLock(ServerPlatform& p) : p_(p) { p_.lockServer(); }
    ~ServerLock() { p_.unlockServer(); }
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

   private:
    ServerPlatform& p_;
  };

  // The server. lockServer makes the server's object on first use; the rest
  // run with the lock held.
  virtual void lockServer() = 0;
  virtual void unlockServer() = 0;
  // Connects when there is no live connection; true when there is one.
  virtual bool ensureServer() = 0;
  // A round trip, after which what the server had when it was asked is known.
  virtual bool syncServer() = 0;
  virtual bool serverConnected() = 0;
  virtual const host::ProcessSource& processSource() = 0;
  // The host pids of every process connected to the server.
  virtual std::set<int32_t> connectedPids() = 0;
  // Whether process pid records a microphone (not what a sink plays).
  virtual bool recordsInput(int32_t pid) = 0;
  // The app id the system vouches for, for process pid; absent when none.
  virtual std::optional<std::string> vouchedAppId(int32_t pid) = 0;
  // Consent answer: 0 granted, 1 denied, 2 no answer.
  virtual int32_t consentAnswer() = 0;
  // The device's 'livn'.
  virtual bool deviceAlive(const AggregateDevice& device) = 0;
  // Whether a proc may start on the device.
  virtual bool deviceRunnable(const AggregateDevice& device) = 0;
  // A started proc stops on a live device: what was gathered so far is the
  // recording's last, and reaches the proc behind what came before.
  virtual void handOverLast(AggregateDevice& device) = 0;
  // Lets go of what the device holds on the server, before it is destroyed.
  virtual void releaseDevice(AggregateDevice& device) = 0;

  // Lock held. Process objects, by pid, for the processes now connected.
  void refreshProcesses();
  std::optional<int32_t> pidOfObject(ObjectID object) const;
  // Lock held. The tap an aggregate device is described to record.
  std::map<ObjectID, Tap>::iterator tapNamed(const std::string& uid);
  // Lock held. Whether the device records a stream of process pid (absent:
  // the process is not known for sure); judged once per stream.
  bool records(AggregateDevice& device, const Tap& tap, uint32_t stream, std::optional<int32_t> pid);
  // Lock held. Releases every device, as a backend going away does.
  void releaseDevices();
  // Lock held. Tells the device's 'livn' listeners, on their queues.
  void notifyDeviceLost(const AggregateDevice& device);
  std::optional<std::string> inputSource();
  const std::shared_ptr<ObserverHub>& observers() const { return observers_; }

  // Guarded by the server's lock.
  ObjectID nextObject_ = 0x100;
  std::map<ObjectID, Tap> taps_;
  // Each backend keeps devices of its own type only.
  std::map<ObjectID, std::unique_ptr<AggregateDevice>> devices_;

 private:
  struct ListenerEntry {
    ObjectID object;
    PropertyAddress address;
    dispatch::SerialQueue* queue;
    Listener listener;
    std::shared_ptr<std::atomic<bool>> active;
  };

  Status readValue(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                   std::vector<std::byte>& value, bool& isArray);
  bool belongsToTap(const Tap& tap, int32_t pid);
  // Lock held. The device and its proc, or the status that says which is unknown.
  Status findProc(ObjectID device, IOProcID procID, AggregateDevice*& d, IOProcs::iterator& proc);

  dispatch::MonotonicClock clock_;
  std::shared_ptr<ObserverHub> observers_;
  std::mutex inputSourceMutex_;
  std::optional<std::string> inputSource_;

  // Guarded by the server's lock.
  std::map<int32_t, ObjectID> processObjects_;
  std::vector<ListenerEntry> listeners_;
  IOProcID nextProcID_ = 1;
};

}  // namespace qelo::platform::server
