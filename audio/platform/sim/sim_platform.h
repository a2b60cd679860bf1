// SPDX-License-Identifier: MIT
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/platform/platform.h"
#include "audio/platform/sim/sim_input_engine.h"

namespace qelo::platform::sim {

// A process as the process-information calls see it.
struct SimProcess {
  int32_t pid = 0;
  std::optional<uint32_t> parentPid;  // raw value; absent: the record cannot be read
  std::optional<std::string> path;
  std::optional<std::string> name;
};

// An audio process object.
struct SimProcessObject {
  ObjectID id = kNoObject;  // kNoObject: the sim picks one
  int32_t pid = 0;
  std::optional<std::string> bundleId;  // absent: the property holds no string
  bool runningInput = false;
};

// Hardware-layer operations, for the call log and for injected failures.
enum class SimOp {
  createProcessTap,
  readTapFormat,  // a 'tfmt' read on a tap
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProcID,
  deviceStart,
  deviceStop,
  destroyIOProcID,
  addPropertyListener,
  removePropertyListener,
};

const char* name(SimOp op);
std::ostream& operator<<(std::ostream& out, SimOp op);  // for test failure messages

// One hardware-layer call as the sim saw it, with what it answered.
struct SimCall {
  SimOp op{};
  ObjectID object = kNoObject;  // the tap or device concerned; for a create, the new one (0 on failure)
  IOProcID procID = 0;
  Status status = kNoError;
  PropertyAddress address;                              // listener calls
  const dispatch::SerialQueue* queue = nullptr;         // createIOProcID and listener calls
  const ListenerBlock* listener = nullptr;              // listener calls: the registration's identity
  std::optional<TapDescription> tap;                    // createProcessTap
  std::optional<AggregateDeviceDescription> aggregate;  // createAggregateDevice
};

// One buffer of an IO cycle's input.
struct SimBuffer {
  uint32_t numberChannels = 0;
  std::vector<std::byte> bytes;
};

struct SimState;

struct SimOptions {
  // Tests drive a manual clock; the real program needs timers that run on their own.
  bool manualClock = true;
};

// A deterministic platform for tests, scripted through the methods below.
// Every method is thread-safe; none calls back into the caller while it holds
// the sim's lock.
//
// Unscripted, it answers like a machine without an audio server: no process
// objects, no input device, and creating a tap or aggregate device fails with
// kStatusNoAudioServer until setAudioServer(true).
//
// Property reads follow the interface: getPropertyData writes at most
// data.size() bytes (the incoming ioSize is not looked at) and sets ioSize to
// the bytes written; an array value is cut to whole elements, a fixed-size
// value that does not fit fails with kStatusBadSize. Every address must use
// scope 'glob' and element 0.
//
// Queues handed to createIOProcID and addPropertyListener must outlive their
// registration, as with the real platform.
class SimPlatform : public Platform {
 public:
  explicit SimPlatform(SimOptions options = {});
  ~SimPlatform() override;

  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // ---- Scripting: processes and windows
  void addProcess(SimProcess process);  // replaces one with the same pid
  void addProcess(int32_t pid, std::optional<uint32_t> parentPid, std::optional<std::string> path = std::nullopt,
                  std::optional<std::string> name = std::nullopt) {
    addProcess(SimProcess{pid, parentPid, std::move(path), std::move(name)});
  }
  void removeProcess(int32_t pid);
  void setOwnPid(int32_t pid);
  void setResponsiblePidFunction(std::function<int32_t(int32_t)> function);  // empty: absent
  void setWindowList(std::optional<nlohmann::json> windows);
  size_t windowListCount();  // windowList() calls so far

  // ---- Scripting: audio process objects
  // Appends to the process object list (or replaces, in place, the object with
  // the same id) and returns its id. Throws std::invalid_argument for an id
  // that names another kind of object.
  ObjectID addProcessObject(SimProcessObject object);
  ObjectID addProcessObject(int32_t pid, std::optional<std::string> bundleId = std::nullopt, bool runningInput = false,
                            ObjectID id = kNoObject) {
    return addProcessObject(SimProcessObject{id, pid, std::move(bundleId), runningInput});
  }
  void removeProcessObject(ObjectID id);
  // Reads of (object, selector) fail with status; kNoError clears the failure.
  // Applies to size, data and string reads, on any object kind.
  void failProperty(ObjectID object, Selector selector, Status status);
  // Reads of (object, selector) succeed but write nothing (ioSize 0, string absent).
  void setWritesNothing(ObjectID object, Selector selector, bool on = true);

  // ---- Scripting: taps, aggregate devices, IO
  void setAudioServer(bool running);
  // The operation fails with status from now on; kNoError clears the failure.
  void failOperation(SimOp op, Status status);
  // createIOProcID succeeds without handing out an id (and registers nothing).
  void setIOProcWithoutId(bool on);
  // What 'tfmt' of every tap reads (any record, also an unusable one).
  void setTapFormat(const StreamDescription& format);
  // Sets 'livn' of a device and notifies its 'livn' listeners; false when there
  // is no such device.
  bool setDeviceAlive(ObjectID device, bool alive);
  // Queues every listener of (object, address) on its queue; returns how many.
  // A listener removed before its turn comes is not called.
  size_t notifyPropertyChanged(ObjectID object, const PropertyAddress& address);
  // Queues one IO cycle on the queue of every started IO proc of device and
  // returns how many. Each proc gets its own copy of the input; a cycle that
  // comes to run after its proc was stopped or destroyed is dropped.
  size_t deliverIO(ObjectID device, std::vector<SimBuffer> input, const AudioTimeStamp& inputTime);
  // One interleaved buffer with the tap format's channel count.
  size_t deliverIO(ObjectID device, std::vector<std::byte> bytes, const AudioTimeStamp& inputTime);

  // ---- Inspection: hardware layer
  std::vector<SimCall> calls();
  std::vector<SimOp> callOps();
  void clearCalls();
  bool exists(ObjectID object);     // the system object, a process object, a live tap or device
  std::vector<ObjectID> taps();     // live taps, in creation order
  std::vector<ObjectID> devices();  // live aggregate devices, in creation order
  size_t ioProcCount(ObjectID device);
  size_t startedIOProcCount(ObjectID device);
  size_t listenerCount(ObjectID object, const PropertyAddress& address);

  // ---- Scripting: input engine
  // The format of every engine's input; the default (rate 0, no channel) means no input device.
  void setInputFormat(const AudioFormat& format);
  // start() fails with this description from now on; absent: it succeeds
  // (when the input format is usable).
  void setInputStartError(std::optional<std::string> description);
  // Runs, on the caller's thread, every configuration-change handler
  // registered for engine; returns how many ran.
  size_t postConfigurationChange(const std::shared_ptr<InputEngine>& engine);

  // ---- Inspection: input engine
  size_t engineCount();  // engines made so far
  // The n-th engine made (from 0), empty once released by its owner.
  std::shared_ptr<SimInputEngine> engine(size_t index);
  // The last engine made, empty when none is alive.
  std::shared_ptr<SimInputEngine> currentEngine();
  size_t observerCount(const std::shared_ptr<InputEngine>& engine);

  // ---- Scripting: authorisation and consent
  void setMicrophoneAuthorization(int32_t value);
  // A value: each request is answered with it at once, on a thread of the sim.
  // Absent: requests wait for answerMicrophoneRequests.
  void setMicrophoneRequestAnswer(std::optional<bool> answer);
  // Answers every waiting request on another thread and waits until the
  // completions returned; returns how many. A grant sets the authorisation to
  // authorised, a refusal to denied, as the system records the user's choice.
  size_t answerMicrophoneRequests(bool granted);
  size_t microphoneRequestCount();

  // Which consent functions loadConsentService hands out (both absent by default).
  void setConsentService(bool preflight, bool request);
  void setConsentPreflightResult(int32_t result);
  // As for the microphone; a grant makes preflight answer 0, a refusal 1.
  void setConsentRequestAnswer(std::optional<bool> answer);
  size_t answerConsentRequests(bool granted);
  size_t consentPreflightCount();
  size_t consentRequestCount();
  std::vector<std::string> consentRequestedServices();

  // Waits until every completion the sim started on its own threads returned.
  void settleCompletions();

  void setProcessTapsSupported(bool supported);

  // The manual clock; throws std::logic_error when built with a monotonic one.
  dispatch::ManualClock& manualClock();

  // ---- Platform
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
  // A named source exists when it is inputSourceName (default "sim-microphone").
  void setInputSource(std::optional<std::string> name) override;
  // The one source, inputSourceName, a microphone and the default.
  std::vector<InputSource> inputSources() override;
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
  std::unique_ptr<dispatch::Clock> clock_;
  dispatch::ManualClock* manualClock_ = nullptr;
  // Shared with the engines and the consent functions handed out, which may
  // outlive the platform.
  std::shared_ptr<SimState> state_;
};

}  // namespace qelo::platform::sim
