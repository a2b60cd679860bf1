// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "audio/platform/sim/sim_platform.h"

using namespace qelo::platform;
using namespace qelo::platform::sim;
using qelo::dispatch::SerialQueue;

namespace {

const PropertyAddress kList{kProcessObjectList};
const PropertyAddress kPid{kProcessPid};
const PropertyAddress kRunning{kProcessIsRunningInput};
const PropertyAddress kBundle{kProcessBundleId};
const PropertyAddress kAlive{kDeviceIsAlive};
const PropertyAddress kFormat{kTapFormat};

template <typename T>
std::span<std::byte> bytes(T& v) {
  // The span points at the caller's variable itself, so a property read writes straight into it
  // and v must outlive the span.
  return {reinterpret_cast<std::byte*>(&v), sizeof(T)};
}

// Reads a fixed-size value the way the discovery code does: prefilled, size of the type.
template <typename T>
Status read(SimPlatform& sim, ObjectID object, const PropertyAddress& a, T& value,
            std::span<const std::byte> qualifier = {}) {
  // The size goes in as the buffer's capacity and comes back as the bytes written. This local
  // drops the result, so tests that check the written count call getPropertyData themselves.
  uint32_t size = sizeof(T);
  return sim.getPropertyData(object, a, qualifier, size, bytes(value));
}

// Asks for the size first, then reads into an array of just that many ids. An id takes 4 bytes, so
// a size of 12 gives three of them. The checks are EXPECT because the fatal ASSERT form cannot be
// used in a function that returns a value.
std::vector<ObjectID> readList(SimPlatform& sim) {
  uint32_t size = 0;
  EXPECT_EQ(sim.getPropertyDataSize(kSystemObject, kList, {}, size), kNoError);
  std::vector<ObjectID> ids(size / 4);
  uint32_t io = size;
  EXPECT_EQ(sim.getPropertyData(kSystemObject, kList, {}, io, std::as_writable_bytes(std::span(ids))), kNoError);
  EXPECT_EQ(io, size);
  return ids;
}

// A tap wrapped in a started aggregate device whose IO block records what it gets.
struct RunningDevice {
  ObjectID tap = 0, device = 0;
  IOProcID proc = 0;
};

// Creates tap, device and IO proc in that order and starts the proc, which needs the ids made
// before it. Call setAudioServer(true) on the sim first: without it the very first step is
// refused.
RunningDevice startDevice(SimPlatform& sim, SerialQueue& queue, IOBlock block) {
  RunningDevice r;
  EXPECT_EQ(sim.createProcessTap(TapDescription{}, r.tap), kNoError);
  EXPECT_EQ(sim.createAggregateDevice(AggregateDeviceDescription{}, r.device), kNoError);
  EXPECT_EQ(sim.createIOProcID(r.device, queue, std::move(block), r.proc), kNoError);
  EXPECT_EQ(sim.deviceStart(r.device, r.proc), kNoError);
  return r;
}

}  // namespace

TEST(SimPlatform, UnscriptedAnswersLikeAMachineWithoutAudioServer) {
  SimPlatform sim;
  EXPECT_TRUE(readList(sim).empty());
  EXPECT_EQ(sim.makeInputEngine()->inputFormat().sampleRate, 0);
  // The made-up id shows that a failed create overwrites the output with kNoObject and does not
  // leave it as it was.
  ObjectID tap = 99;
  Status s = sim.createProcessTap(TapDescription{}, tap);
  EXPECT_NE(s, kNoError);
  EXPECT_EQ(tap, kNoObject);
  EXPECT_TRUE(sim.makeInputEngine()->start().has_value());
  EXPECT_EQ(sim.ownPid(), static_cast<int32_t>(::getpid()));
  EXPECT_FALSE(sim.windowList().has_value());
  EXPECT_FALSE(sim.responsiblePidFunction());
  ConsentService consent = sim.loadConsentService();
  EXPECT_FALSE(consent.preflight);
  EXPECT_FALSE(consent.request);
  EXPECT_EQ(sim.microphoneAuthorization(), kAuthorizationAuthorized);

  // The real program's default keeps real time.
  auto real = makeDefault();
  const uint64_t t0 = real->clock().now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(real->clock().now(), t0);
}

TEST(SimPlatform, SystemObjectListsProcessObjectsAndTranslatesPids) {
  SimPlatform sim;
  const ObjectID a = sim.addProcessObject(812);
  // The last argument picks the object id; the other two calls let the sim choose one.
  const ObjectID b = sim.addProcessObject(815, std::nullopt, false, 500);
  const ObjectID c = sim.addProcessObject(812);  // a second object of one process
  EXPECT_EQ(b, 500u);
  // The list keeps the order of adding, and the two objects of pid 812 both appear.
  EXPECT_EQ(readList(sim), (std::vector<ObjectID>{a, b, c}));

  // A buffer too small for the whole array gets whole elements only.
  std::array<std::byte, 9> small{};
  // Three ids need 12 bytes. Nine bytes hold two whole ids, so the size comes back as 8 and the
  // ninth byte is not counted.
  uint32_t io = 9;
  ASSERT_EQ(sim.getPropertyData(kSystemObject, kList, {}, io, small), kNoError);
  EXPECT_EQ(io, 8u);

  struct Case {
    int32_t pid;
    ObjectID object;
  };
  // Pid 812 belongs to both a and c, and the one added first is the answer. An unknown pid is no
  // error: the call succeeds and replaces the 77 with kNoObject, so callers must look at the id as
  // well as the status.
  for (Case k : {Case{812, a}, Case{815, b}, Case{999, kNoObject}}) {
    ObjectID out = 77;
    EXPECT_EQ(read(sim, kSystemObject, PropertyAddress{kTranslatePidToProcess}, out, bytes(k.pid)), kNoError);
    EXPECT_EQ(out, k.object) << k.pid;
  }
  ObjectID out = 0;
  EXPECT_NE(read(sim, kSystemObject, PropertyAddress{kTranslatePidToProcess}, out), kNoError) << "no qualifier";

  sim.removeProcessObject(a);
  EXPECT_EQ(readList(sim), (std::vector<ObjectID>{b, c}));
  // The injected failure applies to the size query too, not just to reading the data.
  sim.failProperty(kSystemObject, kProcessObjectList, 560);
  uint32_t size = 0;
  EXPECT_EQ(sim.getPropertyDataSize(kSystemObject, kList, {}, size), 560);
}

TEST(SimPlatform, ProcessObjectReadsHonourInjectedFailuresAndSilentSuccess) {
  SimPlatform sim;
  const ObjectID p = sim.addProcessObject(812, "com.example.call", true);
  const ObjectID noBundle = sim.addProcessObject(813);
  const ObjectID emptyBundle = sim.addProcessObject(814, "");

  int32_t pid = -1;
  uint32_t running = 0;
  EXPECT_EQ(read(sim, p, kPid, pid), kNoError);
  EXPECT_EQ(pid, 812);
  EXPECT_EQ(read(sim, p, kRunning, running), kNoError);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(read(sim, noBundle, kRunning, running), kNoError);
  EXPECT_EQ(running, 0u);

  std::optional<std::string> bundle = "stale";
  EXPECT_EQ(sim.getPropertyString(p, kBundle, bundle), kNoError);
  EXPECT_EQ(bundle, "com.example.call");
  // The variable still holds the previous bundle id, so nullopt here proves that the call reset
  // it. An object without a bundle id and one with an empty id stay distinguishable.
  EXPECT_EQ(sim.getPropertyString(noBundle, kBundle, bundle), kNoError);
  EXPECT_EQ(bundle, std::nullopt);
  EXPECT_EQ(sim.getPropertyString(emptyBundle, kBundle, bundle), kNoError);
  EXPECT_EQ(bundle, "");

  // A value that does not fit, another scope and an unknown object all fail.
  uint16_t tooSmall = 0;
  // Two bytes cannot hold the 4-byte pid, and a single value is refused outright, unlike the list,
  // which is cut to whole elements.
  EXPECT_NE(read(sim, p, kPid, tooSmall), kNoError);
  EXPECT_NE(read(sim, p, PropertyAddress{kProcessPid, fourCC("outp")}, pid), kNoError);
  EXPECT_NE(read(sim, 4242, kPid, pid), kNoError);

  // Failures hit exactly one (object, selector), and go away when cleared.
  sim.failProperty(p, kProcessPid, -7);
  sim.failProperty(p, kProcessBundleId, 1852797029);
  EXPECT_EQ(read(sim, p, kPid, pid), -7);
  EXPECT_EQ(read(sim, p, kRunning, running), kNoError);
  EXPECT_EQ(sim.getPropertyString(p, kBundle, bundle), 1852797029);
  EXPECT_EQ(read(sim, noBundle, kPid, pid), kNoError);
  // Injecting kNoError is how a failure is cleared.
  sim.failProperty(p, kProcessPid, kNoError);
  EXPECT_EQ(read(sim, p, kPid, pid), kNoError);

  // Success without a write leaves the caller's initial value.
  sim.setWritesNothing(p, kProcessPid);
  // The read above left 812 here, so the variable is reset to make any write visible. The returned
  // size of 0 is the one sign that nothing was written, since the status is still kNoError.
  pid = -1;
  uint32_t io = 4;
  EXPECT_EQ(sim.getPropertyData(p, kPid, {}, io, bytes(pid)), kNoError);
  EXPECT_EQ(io, 0u);
  EXPECT_EQ(pid, -1);
}

TEST(SimPlatform, TapAndDeviceCallsAreLoggedAndDestroyedObjectsVanish) {
  SimPlatform sim;
  sim.setAudioServer(true);
  const StreamDescription format = AudioFormat{44100, 2, SampleType::int16, true}.streamDescription();
  sim.setTapFormat(format);
  SerialQueue queue("test.sim.tap");

  TapDescription tapDescription{TapDescription::Kind::mixdownOfProcesses, {101, 102}, "UUID-1", "call", true, 0, {}};
  ObjectID tap = 0, device = 0;
  IOProcID proc = 0;
  ASSERT_EQ(sim.createProcessTap(tapDescription, tap), kNoError);
  StreamDescription read40{};
  uint32_t io = 40;
  ASSERT_EQ(sim.getPropertyData(tap, kFormat, {}, io, bytes(read40)), kNoError);
  EXPECT_EQ(io, 40u);
  // The tap must hand back the scripted format byte for byte, so raw memory is compared and not
  // single fields.
  EXPECT_EQ(std::memcmp(&read40, &format, 40), 0);
  AggregateDeviceDescription aggregate{"call", "uid-2", true, false, true, {{"UUID-1", true}}};
  ASSERT_EQ(sim.createAggregateDevice(aggregate, device), kNoError);
  ASSERT_EQ(sim.createIOProcID(
                device, queue, [](auto&&...) {}, proc),
            kNoError);
  ASSERT_EQ(sim.deviceStart(device, proc), kNoError);
  // No proc with this id exists on the device. The refused start does not change the started count
  // checked below, but it does enter the call log.
  EXPECT_EQ(sim.deviceStart(device, proc + 1), kStatusUnknownProcID);
  uint32_t alive = 7;
  EXPECT_EQ(read(sim, device, kAlive, alive), kNoError);
  EXPECT_EQ(alive, 1u);
  EXPECT_EQ(sim.startedIOProcCount(device), 1u);

  // Teardown runs in the reverse order of creation, so nothing is destroyed while something made
  // later still uses it.
  EXPECT_EQ(sim.deviceStop(device, proc), kNoError);
  EXPECT_EQ(sim.destroyIOProcID(device, proc), kNoError);
  EXPECT_EQ(sim.destroyAggregateDevice(device), kNoError);
  EXPECT_EQ(sim.destroyProcessTap(tap), kNoError);
  // The second destroy fails because the first one already removed the tap, and it is logged like
  // the first.
  EXPECT_EQ(sim.destroyProcessTap(tap), kStatusUnknownObject);

  EXPECT_NE(read(sim, tap, kFormat, read40), kNoError);
  EXPECT_NE(read(sim, device, kAlive, alive), kNoError);
  EXPECT_FALSE(sim.exists(tap));
  EXPECT_TRUE(sim.taps().empty());
  EXPECT_TRUE(sim.devices().empty());

  using enum SimOp;
  // The log holds refused calls as well: the second deviceStart and the second destroyProcessTap
  // are the failing ones. The reads of the alive property do not show up, nor does the format read
  // on the destroyed tap, so readTapFormat appears once.
  EXPECT_EQ(sim.callOps(), (std::vector<SimOp>{createProcessTap, readTapFormat, createAggregateDevice, createIOProcID,
                                               deviceStart, deviceStart, deviceStop, destroyIOProcID,
                                               destroyAggregateDevice, destroyProcessTap, destroyProcessTap}));
  // The indexes below follow the order just checked: 0 is the tap, 2 the aggregate device, 3 the
  // IO proc and 5 the refused start.
  const auto calls = sim.calls();
  ASSERT_TRUE(calls[0].tap.has_value());
  EXPECT_EQ(calls[0].object, tap);
  EXPECT_EQ(calls[0].tap->processes, (std::vector<ObjectID>{101, 102}));
  EXPECT_EQ(calls[0].tap->uuid, "UUID-1");
  EXPECT_TRUE(calls[0].tap->isPrivate);
  ASSERT_TRUE(calls[2].aggregate.has_value());
  EXPECT_EQ(calls[2].aggregate->uid, "uid-2");
  ASSERT_EQ(calls[2].aggregate->taps.size(), 1u);
  EXPECT_EQ(calls[2].aggregate->taps[0].uid, "UUID-1");
  // Compared by address, because the log must name this very queue and not an equal one.
  EXPECT_EQ(calls[3].queue, &queue);
  EXPECT_EQ(calls[3].procID, proc);
  EXPECT_EQ(calls[5].status, kStatusUnknownProcID);
}

TEST(SimPlatform, InjectedOperationFailuresReturnTheirStatusAndCreateNothing) {
  struct Case {
    SimOp op;
    Status status;
  };
  // Each row fails one step of the same start-up chain with its own status, so a wrong step or a
  // mixed-up status shows.
  for (Case k : {Case{SimOp::createProcessTap, 2003332927}, Case{SimOp::readTapFormat, -50},
                 Case{SimOp::createAggregateDevice, 1852797029}, Case{SimOp::createIOProcID, -10851},
                 Case{SimOp::deviceStart, 560947818}}) {
    // All rows run through the same lines, so the operation's name is what tells them apart in a
    // failure message.
    SCOPED_TRACE(name(k.op));
    SimPlatform sim;
    sim.setAudioServer(true);
    sim.failOperation(k.op, k.status);
    SerialQueue queue("test.sim.fail");
    ObjectID tap = 0, device = 0;
    IOProcID proc = 0;
    StreamDescription format{};
    uint32_t io = 40;
    bool reached = false;
    // Each later step runs only while the status is still kNoError, which makes the failing
    // operation the last one in the log. With readTapFormat failing with -50, the tap is created,
    // the format read returns -50, and device and proc stay 0.
    Status s = sim.createProcessTap(TapDescription{}, tap);
    if (s == kNoError) s = sim.getPropertyData(tap, kFormat, {}, io, bytes(format));
    if (s == kNoError) s = sim.createAggregateDevice(AggregateDeviceDescription{}, device);
    if (s == kNoError)
      s = sim.createIOProcID(
          device, queue, [](auto&&...) {}, proc);
    if (s == kNoError) {
      // Set only when everything before deviceStart succeeded, so the started count below is asked
      // of a device that really exists.
      reached = true;
      s = sim.deviceStart(device, proc);
    }
    EXPECT_EQ(s, k.status);
    EXPECT_EQ(sim.calls().back().op, k.op);
    EXPECT_EQ(sim.calls().back().status, k.status);
    if (k.op == SimOp::createProcessTap) {
      EXPECT_EQ(tap, kNoObject);
    }
    if (k.op == SimOp::createAggregateDevice) {
      EXPECT_EQ(device, kNoObject);
    }
    if (k.op == SimOp::createIOProcID) {
      EXPECT_EQ(proc, 0u);
    }
    if (reached) {
      // A start that reports failure must not leave the proc counted as running.
      EXPECT_EQ(sim.startedIOProcCount(device), 0u);
    }
  }

  // Success without an id registers nothing.
  SimPlatform sim;
  sim.setAudioServer(true);
  sim.setIOProcWithoutId(true);
  SerialQueue queue("test.sim.noid");
  ObjectID device = 0;
  // The starting value 5 shows that the call really writes 0. Since the status is kNoError, a
  // caller that checks the status alone would take 0 for a usable id.
  IOProcID proc = 5;
  ASSERT_EQ(sim.createAggregateDevice(AggregateDeviceDescription{}, device), kNoError);
  EXPECT_EQ(sim.createIOProcID(
                device, queue, [](auto&&...) {}, proc),
            kNoError);
  EXPECT_EQ(proc, 0u);
  EXPECT_EQ(sim.ioProcCount(device), 0u);
}

TEST(SimPlatform, IOCyclesRunOnTheGivenQueueAndNeverAfterStop) {
  SimPlatform sim;
  sim.setAudioServer(true);
  SerialQueue queue("test.sim.io");
  struct Cycle {
    bool onQueue;
    uint64_t nowHost;
    AudioTimeStamp inputTime;
    // Channel count and a copy of the bytes for each buffer, so the checks made after the cycle do
    // not depend on memory that was passed to the block.
    std::vector<std::pair<uint32_t, std::vector<std::byte>>> buffers;
  };
  std::vector<Cycle> cycles;  // touched only on queue
  // The block captures local variables by reference, so they must outlive any cycle still waiting
  // on the queue.
  auto r = startDevice(sim, queue,
                       [&](const AudioTimeStamp& now, std::span<const AudioBuffer> input,
                           const AudioTimeStamp& inputTime, std::span<AudioBuffer>, const AudioTimeStamp&) {
                         Cycle c{queue.isCurrent(), now.hostTime, inputTime, {}};
                         for (const auto& b : input)
                           c.buffers.push_back({b.numberChannels, {b.data, b.data + b.dataByteSize}});
                         cycles.push_back(std::move(c));
                       });

  // The clock moves by hand only. It is advanced before the first delivery and then left alone, so
  // the time seen by the block can be compared with a reading taken later.
  sim.manualClock().advance(500);
  const std::vector<std::byte> samples{std::byte{1}, std::byte{2}, std::byte{3}};
  // The return value is the number of IO procs the cycle was queued for: 1 while the proc is
  // started, 0 after it stops.
  EXPECT_EQ(sim.deliverIO(r.device, samples, AudioTimeStamp{123, kTimeStampHostTimeValid}), 1u);
  // A delivery without buffers still makes a cycle; the block just sees an empty input.
  EXPECT_EQ(sim.deliverIO(r.device, std::vector<SimBuffer>{}, AudioTimeStamp{0, 0}), 1u);
  // On a serial queue this empty job runs after both cycles, so once it returns the test thread
  // can read what they recorded.
  queue.sync([] {});
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_TRUE(cycles[0].onQueue);
  EXPECT_EQ(cycles[0].nowHost, sim.manualClock().now());
  EXPECT_EQ(cycles[0].inputTime.hostTime, 123u);
  EXPECT_EQ(cycles[0].inputTime.flags, kTimeStampHostTimeValid);
  ASSERT_EQ(cycles[0].buffers.size(), 1u);
  EXPECT_EQ(cycles[0].buffers[0].first, 2u);  // the tap format's channels
  EXPECT_EQ(cycles[0].buffers[0].second, samples);
  EXPECT_TRUE(cycles[1].buffers.empty());

  // A cycle already queued when the device stops is dropped.
  std::promise<void> gate;
  // Blocks the queue until the gate opens, so the cycle delivered next is still waiting when the
  // device stops. Sharing the future makes the lambda copyable.
  queue.async([f = gate.get_future().share()] { f.wait(); });
  EXPECT_EQ(sim.deliverIO(r.device, samples, AudioTimeStamp{}), 1u);
  EXPECT_EQ(sim.deviceStop(r.device, r.proc), kNoError);
  // Must come before the sync below, which would otherwise wait forever behind the blocked job.
  gate.set_value();
  queue.sync([] {});
  EXPECT_EQ(cycles.size(), 2u);
  EXPECT_EQ(sim.deliverIO(r.device, samples, AudioTimeStamp{}), 0u);

  // Restarted, then destroyed: the same holds.
  ASSERT_EQ(sim.deviceStart(r.device, r.proc), kNoError);
  // A promise can be fulfilled only once, so the second round needs its own.
  std::promise<void> gate2;
  queue.async([f = gate2.get_future().share()] { f.wait(); });
  EXPECT_EQ(sim.deliverIO(r.device, samples, AudioTimeStamp{}), 1u);
  // Destroyed while still started: without a deviceStop first, the waiting cycle must be dropped
  // all the same.
  EXPECT_EQ(sim.destroyIOProcID(r.device, r.proc), kNoError);
  gate2.set_value();
  queue.sync([] {});
  EXPECT_EQ(cycles.size(), 2u);
}

TEST(SimPlatform, ListenersAreIdentifiedByRegistrationAndRunOnTheirQueue) {
  SimPlatform sim;
  sim.setAudioServer(true);
  SerialQueue queue("test.sim.listen"), other("test.sim.other");
  ObjectID device = 0;
  ASSERT_EQ(sim.createAggregateDevice(AggregateDeviceDescription{}, device), kNoError);

  std::vector<uint32_t> seen;  // values read by the listener, on queue
  bool onQueue = true;
  // Reads the property when the call runs, not when the change is announced, so seen holds the
  // values current at that moment. It runs on the queue while the test thread waits in sync.
  auto body = [&] {
    onQueue = onQueue && queue.isCurrent();
    uint32_t alive = 1;
    if (read(sim, device, kAlive, alive) == kNoError) seen.push_back(alive);
  };
  Listener listener = std::make_shared<const ListenerBlock>(body);
  // Holds a copy of the same block in another shared object. The sim tells listeners apart by that
  // object, so this one cannot stand in for the registered one.
  Listener lookalike = std::make_shared<const ListenerBlock>(body);
  ASSERT_EQ(sim.addPropertyListener(device, kAlive, queue, listener), kNoError);

  // Only the very registration removes it: not a copy of its block, not another queue or address.
  EXPECT_NE(sim.removePropertyListener(device, kAlive, queue, lookalike), kNoError);
  EXPECT_NE(sim.removePropertyListener(device, kAlive, other, listener), kNoError);
  EXPECT_NE(sim.removePropertyListener(device, kFormat, queue, listener), kNoError);
  EXPECT_EQ(sim.listenerCount(device, kAlive), 1u);

  // Setting the state announces the change by itself, and the next line announces it once more
  // without changing anything. That makes two calls, both reading 0.
  EXPECT_TRUE(sim.setDeviceAlive(device, false));
  EXPECT_EQ(sim.notifyPropertyChanged(device, kAlive), 1u);
  queue.sync([] {});
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(onQueue);

  // Removed while its call waits on the queue: the call does not come.
  std::promise<void> gate;
  queue.async([f = gate.get_future().share()] { f.wait(); });
  // Queues a listener call behind the gate. The removal on the next line comes before that call
  // can run, so seen must stay at two values.
  EXPECT_TRUE(sim.setDeviceAlive(device, true));
  EXPECT_EQ(sim.removePropertyListener(device, kAlive, queue, listener), kNoError);
  gate.set_value();
  queue.sync([] {});
  EXPECT_EQ(seen.size(), 2u);
  // Nothing is registered any more, so a second removal reports an unknown listener and a
  // notification reaches nobody.
  EXPECT_EQ(sim.removePropertyListener(device, kAlive, queue, listener), kStatusUnknownListener);
  EXPECT_EQ(sim.notifyPropertyChanged(device, kAlive), 0u);

  // A destroyed device takes its listeners along.
  ASSERT_EQ(sim.addPropertyListener(device, kAlive, queue, listener), kNoError);
  ASSERT_EQ(sim.destroyAggregateDevice(device), kNoError);
  EXPECT_EQ(sim.listenerCount(device, kAlive), 0u);
  // The device is gone, and false reports that there was nothing to change.
  EXPECT_FALSE(sim.setDeviceAlive(device, false));
}

TEST(SimPlatform, InputEnginesAreFreshAndNotifiedOneByOne) {
  SimPlatform sim;
  const AudioFormat format{48000, 1, SampleType::float32, true};
  sim.setInputFormat(format);
  auto first = sim.makeInputEngine();
  auto second = sim.makeInputEngine();
  ASSERT_NE(first, second);
  EXPECT_EQ(sim.engineCount(), 2u);
  // The current engine is the one made last.
  EXPECT_EQ(sim.currentEngine().get(), second.get());
  EXPECT_EQ(first->inputFormat(), format);

  int firstCalls = 0, secondCalls = 0;
  std::thread::id handlerThread;
  // The observer is bound to one engine, and the token is the handle that removes it. The counters
  // are read right after the post without waiting, because the handler runs on the posting thread
  // before the post returns.
  const ObserverToken t1 = sim.addConfigurationChangeObserver(first, [&] {
    ++firstCalls;
    handlerThread = std::this_thread::get_id();
  });
  const ObserverToken t2 = sim.addConfigurationChangeObserver(second, [&] { ++secondCalls; });
  EXPECT_NE(t1, t2);
  EXPECT_EQ(sim.postConfigurationChange(first), 1u);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  sim.removeConfigurationChangeObserver(t1);
  EXPECT_EQ(sim.postConfigurationChange(first), 0u);
  EXPECT_EQ(firstCalls, 1);
  // Removing the first engine's observer must leave the second one's in place.
  EXPECT_EQ(sim.observerCount(second), 1u);

  // Buffers reach the tap only while it is installed and the engine runs.
  auto engine = sim.currentEngine();
  std::vector<uint64_t> times;
  PcmBuffer buffer{format, 0, {}};
  engine->installTap(4800, format, [&](const PcmBuffer&, const AudioTime& t) { times.push_back(t.hostTime); });
  // The tap is installed but the engine has not started, so time 1 is refused. Time 2 arrives with
  // both in place, and time 3 comes after the tap is removed, which leaves 2 as the one recorded
  // time.
  EXPECT_FALSE(engine->deliverInput(buffer, AudioTime{1, true}));
  EXPECT_EQ(engine->start(), std::nullopt);
  EXPECT_TRUE(engine->deliverInput(buffer, AudioTime{2, true}));
  engine->removeTap();
  EXPECT_FALSE(engine->deliverInput(buffer, AudioTime{3, true}));
  EXPECT_EQ(times, (std::vector<uint64_t>{2}));
  // Removing the tap does not stop the engine, and the requested buffer size stays readable
  // afterwards.
  const auto snap = engine->snapshot();
  EXPECT_EQ(snap.tapBufferSize, 4800u);
  EXPECT_FALSE(snap.tapInstalled);
  EXPECT_TRUE(snap.running);

  // A start failure carries its description and leaves the engine stopped.
  sim.setInputStartError("The operation couldn't be completed.");
  auto third = sim.makeInputEngine();
  EXPECT_EQ(third->start(), "The operation couldn't be completed.");
  EXPECT_FALSE(sim.currentEngine()->snapshot().running);

  // A released engine is gone for the sim too.
  std::weak_ptr<InputEngine> weakFirst = first;
  // The sim must not keep an engine alive by itself. The variable engine refers to the second one,
  // so this reset drops the last owner of the first.
  first.reset();
  EXPECT_TRUE(weakFirst.expired());
  // Index 0 stays reserved for the released engine and gives null; the second engine does not move
  // down into it.
  EXPECT_EQ(sim.engine(0), nullptr);
}

TEST(SimPlatform, PermissionRequestsCompleteOnceOnAnotherThread) {
  SimPlatform sim;
  const auto testThread = std::this_thread::get_id();

  // Turns a completion callback into a future that carries the answer and the thread it came on.
  // The promise is shared because it cannot be copied, while a callback may be. Fulfilling it
  // twice throws, so a repeated completion would not go unnoticed.
  auto request = [&](auto start) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    auto f = p->get_future();
    start([p](bool granted) { p->set_value({granted, std::this_thread::get_id()}); });
    return f;
  };

  // Immediate answer.
  sim.setMicrophoneAuthorization(kAuthorizationNotDetermined);
  // With an answer set, the request completes without further help and the answer also becomes the
  // authorization status. With nullopt, as further down, the request stays pending until
  // answerMicrophoneRequests.
  sim.setMicrophoneRequestAnswer(false);
  auto immediate = request([&](auto c) { sim.requestMicrophoneAccess(c); });
  auto [granted0, thread0] = immediate.get();
  EXPECT_FALSE(granted0);
  EXPECT_NE(thread0, testThread);
  EXPECT_EQ(sim.microphoneAuthorization(), kAuthorizationDenied);

  // Deferred until released.
  sim.setMicrophoneAuthorization(kAuthorizationNotDetermined);
  sim.setMicrophoneRequestAnswer(std::nullopt);
  auto deferred = request([&](auto c) { sim.requestMicrophoneAccess(c); });
  // A zero wait only asks whether the result is there yet.
  EXPECT_EQ(deferred.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(sim.answerMicrophoneRequests(true), 1u);
  auto [granted1, thread1] = deferred.get();
  EXPECT_TRUE(granted1);
  EXPECT_NE(thread1, testThread);
  EXPECT_EQ(sim.microphoneAuthorization(), kAuthorizationAuthorized);
  // The pending request was already answered, so none is left to complete. The request count below
  // still includes both.
  EXPECT_EQ(sim.answerMicrophoneRequests(true), 0u);
  EXPECT_EQ(sim.microphoneRequestCount(), 2u);

  // Consent service: scripted preflight, deferred request.
  sim.setConsentService(true, true);
  sim.setConsentPreflightResult(7);
  sim.setConsentRequestAnswer(std::nullopt);
  ConsentService consent = sim.loadConsentService();
  ASSERT_TRUE(consent.preflight && consent.request);
  // The scripted number is passed through unchanged.
  EXPECT_EQ(consent.preflight("audio"), 7);
  auto consentAnswer = request([&](auto c) { consent.request("audio", c); });
  EXPECT_EQ(consentAnswer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(sim.answerConsentRequests(false), 1u);
  EXPECT_FALSE(consentAnswer.get().first);
  // Refusing the request replaced the scripted 7, so a later preflight reflects the answer.
  EXPECT_EQ(consent.preflight("audio"), 1);
  EXPECT_EQ(sim.consentRequestedServices(), (std::vector<std::string>{"audio"}));
  EXPECT_EQ(sim.consentPreflightCount(), 2u);

  sim.setConsentService(true, false);
  // Loaded again because the earlier copy still holds both functions. Either function can be
  // missing on its own, so callers must test each before use.
  consent = sim.loadConsentService();
  EXPECT_TRUE(consent.preflight);
  EXPECT_FALSE(consent.request);
}

TEST(SimPlatform, ProcessRecordsKeepRawParentsAndMissingFields) {
  SimPlatform sim;
  sim.addProcess(812, 1, "/opt/call/bin/call", "call");
  // A parent of 0 is a recorded value and is reported as 0; nullopt means that no parent is known.
  sim.addProcess(813, 0);
  sim.addProcess(814, std::nullopt, std::nullopt, "helper");
  EXPECT_EQ(sim.parentPid(812), 1u);
  EXPECT_EQ(sim.parentPid(813), 0u);
  EXPECT_EQ(sim.parentPid(814), std::nullopt);
  EXPECT_EQ(sim.executablePath(813), std::nullopt);
  EXPECT_EQ(sim.processName(814), "helper");
  // The whole record is replaced, not merged, so the executable path given earlier is gone as
  // well.
  sim.addProcess(812, 900);  // replaces
  EXPECT_EQ(sim.parentPid(812), 900u);
  EXPECT_EQ(sim.executablePath(812), std::nullopt);
  sim.removeProcess(812);
  EXPECT_EQ(sim.parentPid(812), std::nullopt);
}
