// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/microphone.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/sim_fixture.h"

using namespace qelo;
using namespace qelo::platform;

namespace {

// Tests a microphone source against the simulated platform: starting, time stamps, restarts after
// a configuration change, and giving up. The fixture builds the source on a 48 kHz mono input; its
// callbacks collect delivered buffers and count failures. A test then changes what the simulated
// input offers, posts a change to the current engine, lets the control queue run, and compares
// engine snapshots, observer counts and the exact log text. The source is started and stopped on
// the control queue, and timed waits move only when the test advances the manual clock.
const AudioFormat kMono48k{48000, 1, SampleType::float32, true};

class MicrophoneTest : public qelo::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    makeControlQueue();
    sim->setInputFormat(kMono48k);
    // The callback and the assertions take the same mutex around received, so a buffer may arrive
    // on a thread other than the test's.
    mic = std::make_shared<sources::Microphone>([this](const PcmBuffer& b, double seconds, bool) {
      std::lock_guard lock(mutex);
      received.push_back({b.format, seconds});
    });
    mic->onFailure = [this] {
      failures.fetch_add(1);
      // A call made off the control queue is counted apart, so that a test can check where the
      // callback ran as well as how often.
      if (!settings::control->isCurrent()) failuresOffControl.fetch_add(1);
    };
  }

  // The source is stopped on control and released before the base fixture is torn down. Some tests
  // have already stopped it by then, so this relies on a repeated stop() being harmless.
  void TearDown() override {
    settings::control->sync([this] { mic->stop(); });
    mic.reset();
    SimTest::TearDown();
  }

  // Runs f on the calling thread, then lets control finish what f queued;
  // returns what reached stderr meanwhile.
  std::string logged(const std::function<void()>& f) {
    auto out = qelo::testing::captureOutput([&] {
      f();
      // Control runs its work in order, so this empty block returns only after everything f queued
      // ahead of it. Work still waiting on a timer is not covered; that takes passOnControl.
      settings::control->sync([] {});
    });
    // The log belongs on stderr: in a session, descriptor 1 carries the framed audio, and stray
    // text would break the framing.
    EXPECT_EQ(out.out, "");
    return out.err;
  }

  // Moves the manual clock on by seconds in steps, letting control run what
  // each step queued (a timer that fires may arm the next).
  void passOnControl(double seconds) {
    // Small steps matter because a timer armed by an earlier one needs a later advance to fire.
    // Rounding in the sum can add one step, so up to about 0.05 s more than asked may pass;
    // callers keep their distance from a deadline accordingly.
    for (double passed = 0; passed < seconds; passed += 0.05) {
      sim->manualClock().advanceSeconds(0.05);
      settings::control->sync([] {});
    }
  }

  bool startOnControl() {
    bool ok = false;
    // Capturing ok by reference is sound because sync returns only once the block has run.
    settings::control->sync([&] { ok = mic->start(); });
    return ok;
  }

  // Holds control until the returned promise is set, so that work queued
  // meanwhile runs only afterwards, in order.
  std::promise<void> holdControl(std::function<void()> first = {}) {
    std::promise<void> gate;
    // share() makes the captured future copyable, and with it the lambda. The promise must be set
    // before anyone syncs on control, or that sync waits for good; in logged() this means before f
    // returns.
    settings::control->async([f = gate.get_future().share(), first = std::move(first)] {
      f.wait();
      if (first) first();
    });
    return gate;
  }

  struct Received {
    AudioFormat format;
    double seconds;
  };

  std::shared_ptr<sources::Microphone> mic;
  std::mutex mutex;
  std::vector<Received> received;
  std::atomic<int> failures{0};
  std::atomic<int> failuresOffControl{0};
};

// No frames and no planes: the tests look only at the format and time of a buffer, and even an
// empty one counts as audio for the restart limit.
PcmBuffer silence(const AudioFormat& format) { return PcmBuffer{format, 0, {}}; }

}  // namespace

TEST_F(MicrophoneTest, NoUsableInputDeviceInstallsNothing) {
  // Zero rate, zero channels and a negative rate each count as no device, and must be caught
  // before a tap, an observer or a start is attempted.
  for (const AudioFormat& f : {AudioFormat{0, 1}, AudioFormat{48000, 0}, AudioFormat{-8000, 2}}) {
    SCOPED_TRACE(f.sampleRate);
    sim->setInputFormat(f);
    bool ok = true;
    EXPECT_EQ(logged([&] { ok = startOnControl(); }),
              "qelo-audio: microphone: no input device (no default source, or no audio server)\n");
    EXPECT_FALSE(ok);
    auto engine = sim->currentEngine();
    EXPECT_EQ(engine->snapshot().installTapCalls, 0u);
    EXPECT_EQ(engine->snapshot().startCalls, 0u);
    EXPECT_EQ(sim->observerCount(engine), 0u);
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(MicrophoneTest, EngineThatWillNotStartLeavesNoTap) {
  sim->setInputStartError("The input device is in use");
  bool ok = true;
  EXPECT_EQ(logged([&] { ok = startOnControl(); }), "qelo-audio: microphone: The input device is in use\n");
  EXPECT_FALSE(ok);
  auto engine = sim->currentEngine();
  EXPECT_FALSE(engine->snapshot().tapInstalled);
  // One removal shows that the failed start took back a tap it had already installed.
  EXPECT_EQ(engine->snapshot().removeTapCalls, 1u);
  EXPECT_EQ(sim->observerCount(engine), 0u);
  EXPECT_EQ(failures.load(), 0);  // a first start reports by its result only
}

TEST_F(MicrophoneTest, RunningTapDeliversHostSeconds) {
  struct Case {
    double rate;
    uint32_t bufferSize;
  };
  // The expected buffer is a tenth of a second, with the fraction dropped: 22050 Hz gives 2205
  // frames, and 8001 Hz gives 800, not 800.1.
  for (const Case& c : {Case{48000, 4800}, Case{44100, 4410}, Case{22050, 2205}, Case{8001, 800}}) {
    SCOPED_TRACE(c.rate);
    const AudioFormat format{c.rate, 2, SampleType::int16, true};
    sim->setInputFormat(format);
    ASSERT_TRUE(startOnControl());
    auto engine = sim->currentEngine();
    auto snap = engine->snapshot();
    EXPECT_EQ(snap.tapBufferSize, c.bufferSize);
    EXPECT_EQ(snap.tapFormat, format);
    EXPECT_TRUE(snap.running);
    EXPECT_EQ(sim->observerCount(engine), 1u);
    settings::control->sync([this] { mic->stop(); });
    EXPECT_FALSE(engine->snapshot().tapInstalled);
    EXPECT_FALSE(engine->snapshot().running);
    EXPECT_EQ(sim->observerCount(engine), 0u);
  }

  ASSERT_TRUE(startOnControl());
  auto engine = sim->currentEngine();
  sim->manualClock().advance(500'000'000);  // now: 1.5 s
  EXPECT_TRUE(engine->deliverInput(silence(kMono48k), AudioTime{4'000'000'000, true}));
  // With the valid flag off, the 4 s stamp must be ignored and the clock's present time, 1.5 s,
  // used in its place. The buffer before it has a valid stamp, and 4,000,000,000 ns becomes 4.0 s.
  EXPECT_TRUE(engine->deliverInput(silence(kMono48k), AudioTime{4'000'000'000, false}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].seconds, 4.0);
  EXPECT_EQ(received[1].seconds, 1.5);
}

TEST_F(MicrophoneTest, ConfigurationChangeRestartsOnControlWithANewEngine) {
  ASSERT_TRUE(startOnControl());
  auto first = sim->currentEngine();
  const AudioFormat headset{44100, 2, SampleType::float32, true};
  sim->setInputFormat(headset);

  std::string err = logged([&] {
    // With control held, a restart done directly in the notification handler would show up as a
    // second engine before the gate opens.
    auto gate = holdControl();
    EXPECT_EQ(sim->postConfigurationChange(first), 1u);
    EXPECT_EQ(sim->engineCount(), 1u);  // the handler only hands over to control
    gate.set_value();
  });
  EXPECT_EQ(err, "qelo-audio: microphone: input configuration changed, restarting\n");

  ASSERT_EQ(sim->engineCount(), 2u);
  auto second = sim->currentEngine();
  EXPECT_FALSE(first->snapshot().running);
  EXPECT_FALSE(first->snapshot().tapInstalled);
  EXPECT_EQ(sim->observerCount(first), 0u);
  EXPECT_TRUE(second->snapshot().running);
  EXPECT_EQ(second->snapshot().tapFormat, headset);
  EXPECT_EQ(second->snapshot().tapBufferSize, 4410u);
  EXPECT_EQ(sim->observerCount(second), 1u);
  EXPECT_EQ(failures.load(), 0);

  // The replaced engine has no tap left and refuses input, so just the headset buffer reaches the
  // callback.
  EXPECT_FALSE(first->deliverInput(silence(kMono48k), AudioTime{1, true}));
  EXPECT_TRUE(second->deliverInput(silence(headset), AudioTime{1, true}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].format, headset);
}

TEST_F(MicrophoneTest, LateChangesDoNothing) {
  ASSERT_TRUE(startOnControl());
  auto first = sim->currentEngine();

  // Two notices for one engine: the second finds it replaced.
  std::string err = logged([&] {
    // Both notices must be queued before the first restart runs; otherwise the first would already
    // have removed the observer, and the second would reach nobody.
    auto gate = holdControl();
    sim->postConfigurationChange(first);
    sim->postConfigurationChange(first);
    gate.set_value();
  });
  EXPECT_EQ(err, "qelo-audio: microphone: input configuration changed, restarting\n");
  EXPECT_EQ(sim->engineCount(), 2u);
  auto second = sim->currentEngine();
  EXPECT_TRUE(second->snapshot().running);

  // A notice that reaches control after stop().
  err = logged([&] {
    // stop() runs as the held block's last act, ahead of the notice queued behind it. The observer
    // is still registered when the notice is posted, hence the count of 1.
    auto gate = holdControl([this] { mic->stop(); });
    EXPECT_EQ(sim->postConfigurationChange(second), 1u);
    gate.set_value();
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(sim->engineCount(), 2u);
  EXPECT_FALSE(second->snapshot().running);
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(MicrophoneTest, FailedRestartReportsOnControl) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string log;
  };
  const std::string restarting = "qelo-audio: microphone: input configuration changed, restarting\n";
  const Case cases[] = {
      // The new default may be a stand-in the engine refuses while the
      // session manager is still choosing.
      {"engine will not start", [this] { sim->setInputStartError("device vanished"); },
       restarting + "qelo-audio: microphone: device vanished\n"},
      {"no input device any more", [this] { sim->setInputFormat(AudioFormat{}); },
       restarting + "qelo-audio: microphone: no input device (no default source, or no audio server)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case, which left a start error or an empty format behind. Starting the
    // same source again also shows that a reported failure does not prevent a later start.
    sim->setInputStartError(std::nullopt);
    sim->setInputFormat(kMono48k);
    failures = 0;
    ASSERT_TRUE(startOnControl());
    auto engine = sim->currentEngine();
    c.script();
    EXPECT_EQ(logged([&] {
                sim->postConfigurationChange(engine);
                // 2.8 s stays short of the 3 s limit even with an extra step, and the further 0.3
                // s passes it. The log holds the reason once, so attempts before the last must
                // stay silent.
                passOnControl(2.8);  // the restart looks for 3 s before it fails
                EXPECT_EQ(failures.load(), 0);
                passOnControl(0.3);
              }),
              c.log);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(failuresOffControl.load(), 0);
    auto replacement = sim->currentEngine();
    EXPECT_NE(replacement, engine);
    EXPECT_FALSE(replacement->snapshot().tapInstalled);
    EXPECT_EQ(sim->observerCount(replacement), 0u);
  }
}

// The device in use goes away and the session manager makes another source
// the default a moment later: the restart waits for it.
TEST_F(MicrophoneTest, ARestartWaitsForTheNextDefaultSource) {
  for (bool stopMeanwhile : {false, true}) {
    SCOPED_TRACE(stopMeanwhile);
    sim->setInputFormat(kMono48k);
    ASSERT_TRUE(startOnControl());
    auto engine = sim->currentEngine();
    sim->setInputFormat(AudioFormat{});
    EXPECT_EQ(logged([&] {
                sim->postConfigurationChange(engine);
                passOnControl(1.5);
                // Stopping during the wait must cancel it: the input comes back just afterwards,
                // yet no engine may start.
                if (stopMeanwhile) settings::control->sync([this] { mic->stop(); });
                sim->setInputFormat(kMono48k);
                passOnControl(0.2);
              }),
              "qelo-audio: microphone: input configuration changed, restarting\n");
    auto replacement = sim->currentEngine();
    EXPECT_NE(replacement, engine);
    EXPECT_EQ(replacement->snapshot().running, !stopMeanwhile);
    EXPECT_EQ(sim->observerCount(replacement), stopMeanwhile ? 0u : 1u);
    // By now about 4.7 s have passed since the change, well over the 3 s limit, so a deadline left
    // armed after success or stop() would show as a failure.
    passOnControl(3);
    EXPECT_EQ(failures.load(), 0);
    settings::control->sync([this] { mic->stop(); });
  }
}

TEST_F(MicrophoneTest, AnInputThatKeepsFailingWithoutAudioEndsAfterAFewRestarts) {
  const std::string restarting = "qelo-audio: microphone: input configuration changed, restarting\n";
  ASSERT_TRUE(startOnControl());
  // Audio between two failures: each is a change like any other.
  for (int i = 0; i < 6; ++i) {
    auto engine = sim->currentEngine();
    EXPECT_TRUE(engine->deliverInput(silence(kMono48k), AudioTime{1, true}));
    EXPECT_EQ(logged([&] { sim->postConfigurationChange(engine); }), restarting);
  }
  EXPECT_EQ(failures.load(), 0);

  // No audio in between: three more restarts, then the input counts as failed.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto engine = sim->currentEngine();
    EXPECT_EQ(logged([&] { sim->postConfigurationChange(engine); }), restarting);
  }
  auto last = sim->currentEngine();
  EXPECT_EQ(logged([&] { sim->postConfigurationChange(last); }),
            "qelo-audio: microphone: the input failed 4 times without audio, giving up\n");
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(failuresOffControl.load(), 0);
  // The fourth failure builds no new engine: the current one stays the last, but stopped, with its
  // tap and observer removed.
  EXPECT_EQ(sim->currentEngine(), last);
  EXPECT_FALSE(last->snapshot().running);
  EXPECT_FALSE(last->snapshot().tapInstalled);
  EXPECT_EQ(sim->observerCount(last), 0u);
}
