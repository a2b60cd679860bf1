// SPDX-License-Identifier: MIT
#pragma once

// The sim's state behind its one lock. Internal to the sim backend.

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "audio/platform/sim/sim_platform.h"

namespace qelo::platform::sim {

struct SimState {
  ~SimState();

  std::mutex mutex;

  // Processes and windows.
  std::map<int32_t, SimProcess> processes;
  int32_t ownPid = 0;
  std::function<int32_t(int32_t)> responsiblePid;
  std::optional<nlohmann::json> windows;
  size_t windowListCount = 0;

  // Hardware layer.
  struct Tap {
    TapDescription description;
  };
  struct Device {
    AggregateDeviceDescription description;
    uint32_t alive = 1;
  };
  struct IOProc {
    ObjectID device = kNoObject;
    dispatch::SerialQueue* queue = nullptr;
    std::shared_ptr<IOBlock> block;
    bool started = false;
  };
  struct ListenerRegistration {
    uint64_t id = 0;
    ObjectID object = kNoObject;
    PropertyAddress address;
    dispatch::SerialQueue* queue = nullptr;
    Listener listener;
  };
  std::vector<SimProcessObject> processObjects;  // list order
  std::map<ObjectID, Tap> taps;                  // ids grow, so map order is creation order
  std::map<ObjectID, Device> devices;
  std::map<IOProcID, IOProc> ioProcs;
  std::vector<ListenerRegistration> listeners;
  std::map<std::pair<ObjectID, Selector>, Status> propertyFailures;
  std::set<std::pair<ObjectID, Selector>> writesNothing;
  std::map<SimOp, Status> operationFailures;
  bool audioServer = false;
  bool ioProcWithoutId = false;
  StreamDescription tapFormat;
  ObjectID nextObject = 100;
  IOProcID nextProcID = 1;
  uint64_t nextListenerId = 1;
  std::vector<SimCall> calls;

  // Input engine.
  struct Observer {
    std::weak_ptr<InputEngine> engine;
    std::shared_ptr<std::function<void()>> handler;
  };
  AudioFormat inputFormat;
  std::optional<std::string> inputStartError;
  // The source the user named (setInputSource), and the name of the one there is.
  std::optional<std::string> inputSource;
  std::string inputSourceName = "sim-microphone";
  std::vector<std::weak_ptr<SimInputEngine>> engines;
  std::map<ObserverToken, Observer> observers;
  ObserverToken nextToken = 1;

  // Authorisation and consent.
  struct Requests {
    std::optional<bool> answer = true;
    std::vector<std::function<void(bool)>> pending;
    size_t count = 0;
  };
  int32_t microphoneAuthorization = kAuthorizationAuthorized;
  Requests microphone;
  bool preflightPresent = false;
  bool requestPresent = false;
  int32_t preflightResult = -1;
  size_t preflightCount = 0;
  Requests consent;
  std::vector<std::string> consentServices;
  bool processTapsSupported = true;
  // Threads that run completions; they hold nothing of the state, so the last
  // reference to it is never dropped on one of them.
  std::vector<std::thread> completionThreads;

  // Locked helpers.
  bool objectExists(ObjectID id) const;
  const SimProcessObject* processObject(ObjectID id) const;
  ObjectID allocateObject();
  Status operationFailure(SimOp op) const;
  // Logs a call and returns the entry for the caller to complete.
  SimCall& log(SimOp op, ObjectID object, Status status) {
    SimCall& c = calls.emplace_back();
    c.op = op;
    c.object = object;
    c.status = status;
    return c;
  }
};

// Runs completion(answer) on a new thread that the state keeps until settled.
void runCompletion(SimState& state, std::function<void(bool)> completion, bool answer);
// Joins every completion thread started so far.
void settle(SimState& state);

}  // namespace qelo::platform::sim
