// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "audio/sources/system_tap.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/sim_fixture.h"

using namespace qelo;
using namespace qelo::platform;
using namespace qelo::platform::sim;
using Ops = std::vector<SimOp>;

namespace {

// Drives a SystemTap against a simulated platform that logs every call, and checks what it
// creates, what it releases and what it hands to its sink. Most tests start a tap through the
// fixture's start(), then compare the logged operations with an exact sequence, since the order of
// creation and release is part of the contract. Delivered IO cycles and property notifications run
// on the tap's own queue, so the sink copies each buffer into a list under a mutex and the test
// waits on a condition variable before it reads. Taps made by the fixture are kept there and
// stopped before the simulation goes.
const AudioFormat kStereoFloat{48000, 2, SampleType::float32, true};  // 8 bytes per frame

// What a sink saw of one buffer (the buffer itself is valid only during the call).
struct Delivery {
  uint32_t frameLength = 0;
  AudioFormat format;
  std::vector<std::byte> bytes;  // the first plane as viewed
  std::optional<double> seconds;
};

class SystemTapTest : public qelo::testing::SimTest {
 protected:
  // The base class comes first because it provides sim. The tap format has to be set before a
  // start, which reads it right after creating the tap.
  void SetUp() override {
    SimTest::SetUp();
    sim->setAudioServer(true);
    sim->setTapFormat(kStereoFloat.streamDescription());
    call = sim->addProcessObject(812, "com.example.Call");
  }

  // Taps are stopped while the simulated platform is still installed, because stopping calls into
  // it. A test that has already stopped its tap loses nothing: a second stop makes no calls.
  void TearDown() override {
    for (auto& tap : taps) tap->stop();
    taps.clear();
    SimTest::TearDown();
  }

  // The tap is also kept in taps so that TearDown can stop it even when an assertion ends the test
  // early. The sink's third argument is ignored.
  std::shared_ptr<sources::SystemTap> timedTap() {
    taps.push_back(
        sources::SystemTap::withTimedSink([this](const PcmBuffer& b, double seconds, bool) { record(b, seconds); }));
    return taps.back();
  }
  std::shared_ptr<sources::SystemTap> plainTap() {
    taps.push_back(sources::SystemTap::withSink([this](const PcmBuffer& b) { record(b, std::nullopt); }));
    return taps.back();
  }

  // start() with what it logged; nothing may reach stdout.
  std::optional<std::string> start(sources::SystemTap& tap, const std::vector<int64_t>& pids, std::string& err) {
    // An empty result means the tap started; otherwise it holds an error code such as
    // "tap-failed". err is overwritten on each call, so it shows only the latest start.
    std::optional<std::string> result;
    auto out = qelo::testing::captureOutput([&] { result = tap.start(pids); });
    EXPECT_EQ(out.out, "");
    err = out.err;
    return result;
  }

  // Runs on the tap's queue for a delivered cycle, hence the lock. The bytes are copied out before
  // the call returns, because the view ends with it; a buffer without planes leaves them empty.
  void record(const PcmBuffer& b, std::optional<double> seconds) {
    Delivery d{b.frameLength, b.format, {}, seconds};
    if (!b.planes.empty()) d.bytes.assign(b.planes[0].begin(), b.planes[0].end());
    std::lock_guard lock(mutex);
    deliveries.push_back(std::move(d));
    cv.notify_all();
  }

  // Waits until n buffers reached the sink; cycles run in order on the tap's
  // queue, so a later valid cycle proves that the earlier ones are done.
  bool awaitDeliveries(size_t n) {
    // n counts all deliveries since the test began, not new ones, so a test that waits repeatedly
    // must raise it each time.
    return qelo::testing::waitFor(mutex, cv, [&] { return deliveries.size() >= n; });
  }

  // The ids the one successful start created.
  ObjectID createdTap() { return sim->taps().at(0); }
  // Takes the first device, so it suits tests with a single running tap.
  ObjectID createdDevice() { return sim->devices().at(0); }

  ObjectID call = kNoObject;
  std::vector<std::shared_ptr<sources::SystemTap>> taps;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Delivery> deliveries;
};

std::vector<std::byte> frames(size_t bytes) {
  std::vector<std::byte> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = std::byte(i + 1);
  return b;
}

const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

}  // namespace

TEST_F(SystemTapTest, StartsAndStopsInOrder) {
  // Pid 813 is not in the requested list, yet it must be tapped together with 812; the requested
  // pids still name 812 alone.
  ObjectID helper = sim->addProcessObject(813, "com.example.Call.Helper");
  auto tap = timedTap();
  std::string err;
  ASSERT_EQ(start(*tap, {812}, err), std::nullopt);
  EXPECT_EQ(err, "qelo-audio: tap family: 2 audio processes for pids [812]\n");

  // A copy of the log, so these entries remain for comparison with the stop sequence after
  // clearCalls(). The assertion on the operations fixes what each index below means.
  const auto calls = sim->calls();
  ASSERT_EQ(sim->callOps(), (Ops{SimOp::createProcessTap, SimOp::readTapFormat, SimOp::createAggregateDevice,
                                 SimOp::createIOProcID, SimOp::deviceStart, SimOp::addPropertyListener}));
  const TapDescription& d = *calls[0].tap;
  EXPECT_EQ(d.kind, TapDescription::Kind::mixdownOfProcesses);
  EXPECT_EQ(d.processes, (std::vector<ObjectID>{call, helper}));
  // What streams that appear later are judged against.
  EXPECT_EQ(d.requestedPids, (std::vector<int32_t>{812}));
  EXPECT_TRUE(std::regex_match(d.uuid, kUUID)) << d.uuid;
  EXPECT_EQ(d.name, "Qelo Ostrel call");
  EXPECT_TRUE(d.isPrivate);
  EXPECT_EQ(d.muteBehavior, 0u);

  const ObjectID tapId = calls[0].object, device = calls[2].object;
  EXPECT_EQ(calls[1].object, tapId);
  const AggregateDeviceDescription& a = *calls[2].aggregate;
  EXPECT_EQ(a.name, "Qelo Ostrel call");
  EXPECT_TRUE(a.isPrivate);
  EXPECT_FALSE(a.isStacked);
  EXPECT_TRUE(a.tapAutoStart);
  ASSERT_EQ(a.taps.size(), 1u);
  EXPECT_EQ(a.taps[0].uid, d.uuid);
  EXPECT_TRUE(a.taps[0].driftCompensation);
  EXPECT_EQ(calls[3].object, device);
  EXPECT_NE(calls[3].queue, nullptr);
  EXPECT_EQ(calls[4].object, device);
  // The device must be started with the very proc id that was just created on it.
  EXPECT_EQ(calls[4].procID, calls[3].procID);
  EXPECT_EQ(calls[5].object, device);
  EXPECT_EQ(calls[5].address, PropertyAddress{kDeviceIsAlive});
  EXPECT_EQ(calls[5].queue, calls[3].queue);  // the listener runs where the IO does
  EXPECT_EQ(sim->startedIOProcCount(device), 1u);

  sim->clearCalls();
  tap->stop();
  const auto stopped = sim->calls();
  // The exact reverse of creation: the listener goes first, IO stops before its proc is destroyed,
  // and the aggregate device goes before the tap it contains.
  ASSERT_EQ(sim->callOps(), (Ops{SimOp::removePropertyListener, SimOp::deviceStop, SimOp::destroyIOProcID,
                                 SimOp::destroyAggregateDevice, SimOp::destroyProcessTap}));
  for (const auto& c : stopped) EXPECT_EQ(c.status, kNoError) << c.op;
  EXPECT_EQ(stopped[0].listener, calls[5].listener);  // the very registration
  EXPECT_EQ(stopped[0].queue, calls[5].queue);
  EXPECT_EQ(stopped[1].procID, calls[3].procID);
  EXPECT_EQ(stopped[3].object, device);
  EXPECT_EQ(stopped[4].object, tapId);
  EXPECT_TRUE(sim->taps().empty());
  EXPECT_TRUE(sim->devices().empty());

  // A second stop must find nothing left to release.
  sim->clearCalls();
  tap->stop();
  EXPECT_TRUE(sim->calls().empty());
}

TEST_F(SystemTapTest, EmptyListTapsAllOutput) {
  auto tap = plainTap();
  std::string err;
  ASSERT_EQ(start(*tap, {}, err), std::nullopt);
  // Excluding an empty set of processes is what makes the tap global, so both lists must be empty
  // here.
  const TapDescription d = *sim->calls().at(0).tap;
  EXPECT_EQ(d.kind, TapDescription::Kind::globalExcludingProcesses);
  EXPECT_TRUE(d.processes.empty());
  EXPECT_TRUE(d.requestedPids.empty());
  EXPECT_EQ(err, "");
}

TEST_F(SystemTapTest, RefusalsCreateNothingAndLogNothing) {
  struct Case {
    const char* what;
    bool supported;
    std::vector<int64_t> pids;
    const char* code;
  };
  // The last row guards against narrowing: 812 + 2^32 is 4294968108, which cut to 32 bits would be
  // 812 again and match the process registered in SetUp.
  const Case cases[] = {
      {"old system, empty list", false, {}, "unsupported-os"},
      {"old system, known process", false, {812}, "unsupported-os"},
      {"no audio object in the family", true, {4242}, "process-not-found"},
      {"id beyond 32 bits", true, {int64_t{812} + (int64_t{1} << 32)}, "process-not-found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on every row because all rows share one sim, and an earlier row may have switched
    // support off.
    sim->setProcessTapsSupported(c.supported);
    auto tap = plainTap();
    std::string err;
    EXPECT_EQ(start(*tap, c.pids, err), c.code);
    EXPECT_EQ(err, "");
    // The log is never cleared between rows, so this also shows that no earlier row touched the
    // platform.
    EXPECT_TRUE(sim->calls().empty());
    tap->stop();
    EXPECT_TRUE(sim->calls().empty());
  }
}

// Every failing step logs its own line (or none) and releases what exists, newest first.
TEST_F(SystemTapTest, FailedStepsLogAndReleaseWhatExists) {
  // Both formats are read without an error status, so these rows fail on the content of the format
  // alone.
  StreamDescription noFrameSize = kStereoFloat.streamDescription();
  noFrameSize.bytesPerFrame = 0;
  StreamDescription notPcm = kStereoFloat.streamDescription();
  notPcm.formatID = 0;

  // A null log means that nothing may be printed. ops is the whole expected log: the steps up to
  // and including the failing one, then the releases.
  struct Case {
    const char* what;
    std::function<void(SimPlatform&)> script;
    const char* log;
    Ops ops;
  };
  const Ops throughDevice{SimOp::createProcessTap, SimOp::readTapFormat, SimOp::createAggregateDevice};
  // base is taken by value, so the shared prefix stays unchanged from row to row.
  auto plus = [](Ops base, Ops more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // A release appears only for what came into being: without a proc id there is no
  // destroyIOProcID, even when the status was 0. A failed device start is still followed by
  // deviceStop, before the proc is destroyed.
  const Case cases[] = {
      {"tap",
       [](SimPlatform& s) { s.failOperation(SimOp::createProcessTap, -50); },
       "AudioHardwareCreateProcessTap: -50",
       {SimOp::createProcessTap}},
      {"format read",
       [](SimPlatform& s) { s.failOperation(SimOp::readTapFormat, 2003332927); },
       nullptr,
       {SimOp::createProcessTap, SimOp::readTapFormat, SimOp::destroyProcessTap}},
      {"format without frame size",
       [&](SimPlatform& s) { s.setTapFormat(noFrameSize); },
       nullptr,
       {SimOp::createProcessTap, SimOp::readTapFormat, SimOp::destroyProcessTap}},
      {"format not PCM",
       [&](SimPlatform& s) { s.setTapFormat(notPcm); },
       nullptr,
       {SimOp::createProcessTap, SimOp::readTapFormat, SimOp::destroyProcessTap}},
      {"aggregate", [](SimPlatform& s) { s.failOperation(SimOp::createAggregateDevice, 1852797029); },
       "AudioHardwareCreateAggregateDevice: 1852797029", plus(throughDevice, {SimOp::destroyProcessTap})},
      {"IO proc", [](SimPlatform& s) { s.failOperation(SimOp::createIOProcID, -66); },
       "AudioDeviceCreateIOProcIDWithBlock: -66",
       plus(throughDevice, {SimOp::createIOProcID, SimOp::destroyAggregateDevice, SimOp::destroyProcessTap})},
      {"IO proc without id", [](SimPlatform& s) { s.setIOProcWithoutId(true); },
       "AudioDeviceCreateIOProcIDWithBlock: 0",
       plus(throughDevice, {SimOp::createIOProcID, SimOp::destroyAggregateDevice, SimOp::destroyProcessTap})},
      {"device start", [](SimPlatform& s) { s.failOperation(SimOp::deviceStart, -10875); }, "AudioDeviceStart: -10875",
       plus(throughDevice, {SimOp::createIOProcID, SimOp::deviceStart, SimOp::deviceStop, SimOp::destroyIOProcID,
                            SimOp::destroyAggregateDevice, SimOp::destroyProcessTap})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sim per row: failures stay scripted once set.
    platform::uninstall();
    // The raw pointer is taken before ownership moves to the platform; the fixture's sim must
    // point at the new instance before anything uses it again.
    auto owned = std::make_unique<SimPlatform>();
    sim = owned.get();
    platform::install(std::move(owned));
    // The new sim knows nothing of SetUp, so server, format and process are set again.
    sim->setAudioServer(true);
    sim->setTapFormat(kStereoFloat.streamDescription());
    sim->addProcessObject(812);
    // Runs after the defaults so that a row's own tap format replaces the one set above.
    c.script(*sim);

    auto tap = plainTap();
    std::string err;
    EXPECT_EQ(start(*tap, {812}, err), "tap-failed");
    EXPECT_EQ(err, c.log ? "qelo-audio: " + std::string(c.log) + "\n" : std::string());
    EXPECT_EQ(sim->callOps(), c.ops);

    // What was destroyed is what was created.
    const auto calls = sim->calls();
    // The indices hold because creation has a fixed order: 0 is the tap, 2 the aggregate device, 3
    // the IO proc.
    const ObjectID tapId = calls[0].object;
    for (const auto& call : calls) {
      if (call.op == SimOp::destroyProcessTap) {
        EXPECT_EQ(call.object, tapId);
      }
      if (call.op == SimOp::destroyAggregateDevice) {
        EXPECT_EQ(call.object, calls[2].object);
      }
      if (call.op == SimOp::deviceStop || call.op == SimOp::destroyIOProcID) {
        EXPECT_EQ(call.procID, calls[3].procID);
      }
    }
    EXPECT_TRUE(sim->taps().empty());
    EXPECT_TRUE(sim->devices().empty());

    // The failed start has already released everything, so stopping must not release it twice.
    sim->clearCalls();
    tap->stop();
    EXPECT_TRUE(sim->calls().empty());
  }
}

TEST_F(SystemTapTest, IOCyclesBecomeBuffersWithHostSeconds) {
  auto tap = timedTap();
  std::string err;
  ASSERT_EQ(start(*tap, {812}, err), std::nullopt);
  const ObjectID device = createdDevice();
  sim->manualClock().advance(2'500'000'000);  // now: 3.5 s

  // Both stamps carry the same host time and differ only in the flag. Were the flag ignored, the
  // second delivery would read 7.25 s instead of the clock's 3.5 s.
  const AudioTimeStamp valid{7'250'000'000, kTimeStampHostTimeValid};
  const AudioTimeStamp invalid{7'250'000'000, 0};
  sim->deliverIO(device, std::vector<SimBuffer>{}, valid);  // no buffer: dropped
  sim->deliverIO(device, std::vector<std::byte>{}, valid);  // empty first buffer: dropped
  sim->deliverIO(device, frames(20), valid);                // 2.5 frames: 2
  sim->deliverIO(device, frames(16), invalid);              // stamped with the clock
  // The last of the four cycles is a valid one, so once two deliveries are in, the dropped cycles
  // have been handled too and the exact count below cannot change.
  ASSERT_TRUE(awaitDeliveries(2));

  std::lock_guard lock(mutex);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].frameLength, 2u);
  EXPECT_EQ(deliveries[0].format, kStereoFloat);
  // All 20 bytes stay in view although frameLength counts only the 2 whole frames, or 16 bytes.
  EXPECT_EQ(deliveries[0].bytes, frames(20));  // a view on the delivered memory
  EXPECT_EQ(deliveries[0].seconds, 7.25);
  EXPECT_EQ(deliveries[1].frameLength, 2u);
  EXPECT_EQ(deliveries[1].seconds, 3.5);
}

TEST_F(SystemTapTest, PlainSinkGetsEveryBuffer) {
  // Mono int16 has 2 bytes per frame, so the 7 bytes delivered below make 3 frames with one byte
  // over.
  sim->setTapFormat(AudioFormat{44100, 1, SampleType::int16, true}.streamDescription());
  auto tap = plainTap();
  std::string err;
  ASSERT_EQ(start(*tap, {}, err), std::nullopt);
  sim->deliverIO(createdDevice(), frames(7), AudioTimeStamp{});
  ASSERT_TRUE(awaitDeliveries(1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(deliveries[0].frameLength, 3u);
  EXPECT_EQ(deliveries[0].format, (AudioFormat{44100, 1, SampleType::int16, true}));
  EXPECT_EQ(deliveries[0].seconds, std::nullopt);
}

TEST_F(SystemTapTest, LostOnEveryDeadNotificationOnly) {
  auto tap = timedTap();
  // onLost runs on the tap's queue while the test reads the count from its own thread.
  std::mutex lostMutex;
  size_t lost = 0;
  tap->onLost = [&] {
    std::lock_guard lock(lostMutex);
    ++lost;
  };
  auto lostCount = [&] {
    std::lock_guard lock(lostMutex);
    return lost;
  };
  std::string err;
  ASSERT_EQ(start(*tap, {812}, err), std::nullopt);
  const ObjectID device = createdDevice();
  const PropertyAddress alive{kDeviceIsAlive};

  // Each notification runs on the tap's queue; a delivered IO cycle behind it
  // shows that it has run.
  size_t cycles = 0;
  // Eight bytes are one whole frame, so the cycle is not dropped and adds exactly one delivery,
  // which keeps cycles in step with the sink's total.
  auto drain = [&] {
    sim->deliverIO(device, frames(8), AudioTimeStamp{});
    return awaitDeliveries(++cycles);
  };

  ASSERT_TRUE(sim->setDeviceAlive(device, true));
  ASSERT_TRUE(drain());
  EXPECT_EQ(lostCount(), 0u);

  // The read failure is scripted before the state changes; otherwise the notification could read
  // the device as dead and count as a loss.
  sim->failProperty(device, kDeviceIsAlive, -1);
  sim->setDeviceAlive(device, false);
  ASSERT_TRUE(drain());
  EXPECT_EQ(lostCount(), 0u);  // an unreadable state is not a death
  sim->failProperty(device, kDeviceIsAlive, kNoError);

  // The device has been dead since the step above, so now that the state is readable again a bare
  // notification is enough to report the loss.
  EXPECT_EQ(sim->notifyPropertyChanged(device, alive), 1u);
  ASSERT_TRUE(drain());
  EXPECT_EQ(lostCount(), 1u);
  sim->notifyPropertyChanged(device, alive);
  ASSERT_TRUE(drain());
  EXPECT_EQ(lostCount(), 2u);  // no once-only guard: the owner copes

  // Stopping removes the listener and destroys the device, so there is nothing left to notify.
  tap->stop();
  EXPECT_EQ(sim->listenerCount(device, alive), 0u);
  EXPECT_FALSE(sim->setDeviceAlive(device, false));
}

TEST_F(SystemTapTest, FreshIdentifiersOnEveryStart) {
  auto first = plainTap();
  auto second = plainTap();
  std::string err;
  ASSERT_EQ(start(*first, {812}, err), std::nullopt);
  // The first tap is still running, so the two sets of identifiers exist side by side.
  ASSERT_EQ(start(*second, {812}, err), std::nullopt);
  std::vector<std::string> tapUUIDs, deviceUIDs;
  for (const auto& c : sim->calls()) {
    if (c.op == SimOp::createProcessTap) tapUUIDs.push_back(c.tap->uuid);
    if (c.op == SimOp::createAggregateDevice) deviceUIDs.push_back(c.aggregate->uid);
  }
  ASSERT_EQ(tapUUIDs.size(), 2u);
  ASSERT_EQ(deviceUIDs.size(), 2u);
  EXPECT_NE(tapUUIDs[0], tapUUIDs[1]);
  EXPECT_NE(deviceUIDs[0], deviceUIDs[1]);
  const std::string prefix = "app.qelo.ostrel.tap.";
  for (size_t i = 0; i < 2; ++i) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(deviceUIDs[i].rfind(prefix, 0), 0u) << deviceUIDs[i];
    const std::string uuid = deviceUIDs[i].substr(prefix.size());
    EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
    // Together with the checks above, this shows that all four identifiers differ: a device does
    // not reuse the UUID of its own tap or of the other one.
    EXPECT_NE(uuid, tapUUIDs[0]);
    EXPECT_NE(uuid, tapUUIDs[1]);
  }
}

TEST_F(SystemTapTest, StopWithoutStartTouchesNoPlatformObject) {
  auto tap = timedTap();
  // A tap that was never started has no handles, and stopping it, even twice, must not pass empty
  // ones to the platform.
  tap->stop();
  tap->stop();
  EXPECT_TRUE(sim->calls().empty());
}
