// SPDX-License-Identifier: MIT
// A change of the graph mid-call (its rate or quantum, the microphone's
// format or device, the call's stream) is placed at once: from 0.3 s after
// it, `me` and `them` carry one sound within a sample of each other.

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

constexpr const char* kCallNode = "qelo-e2e-change-call";

// The session's microphone made anew at another rate, as a headset's
// profile switch or a re-plug does to the default source: gone, and back
// once the graph no longer has it.
bool removeSource() {
  shell("pw-cli destroy qelo-test-source >/dev/null 2>&1");
  return waitFor([] { return !shell("pw-cli ls Node | grep -q 'node.name = \"qelo-test-source\"'"); }, 5s);
}
bool createSource(int rate) {
  return shell(
             "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-source "
             "node.description=\"Qelo test source\" media.class=Audio/Source/Virtual object.linger=true "
             "audio.position=[MONO] audio.rate=" +
             std::to_string(rate) + " }' >/dev/null") &&
         waitFor([] { return defaultSourceIs("qelo-test-source"); }, 5s);
}

// A call application that plays its files one after the other, each on a
// stream of its own (an entry may start with pw-play's format options, so
// no spaces in paths), and whose playback the microphone hears: the same
// samples reach both channels.
class Call {
 public:
  explicit Call(const std::vector<std::string>& files) {
    std::vector<std::string> argv{"sh", "-c",
                                  std::string("for f; do pw-play -P '{ node.name=") + kCallNode + " }' $f; done", "sh"};
    argv.insert(argv.end(), files.begin(), files.end());
    shell_ = std::make_unique<Child>(argv);
  }
  pid_t pid() const { return shell_->pid(); }
  pid_t player() const {
    auto c = childrenOf(shell_->pid());
    return c.empty() ? 0 : c.front();
  }
  // Links the player's output into the microphone, waiting for its port.
  bool feedMicrophone() {
    return waitFor(
        [] {
          for (const char* port : {":output_FL", ":output_MONO"})
            if (shell(std::string("pw-link ") + kCallNode + port + " qelo-test-source:input_MONO 2>/dev/null"))
              return true;
          return false;
        },
        5s);
  }
  // The stream closes and the next file plays on a new one.
  bool reopen() {
    const pid_t old = player();
    if (old <= 0 || ::kill(old, SIGTERM) != 0) return false;
    return waitFor([&] { return player() > 0 && player() != old; }, 5s) && feedMicrophone();
  }

 private:
  std::unique_ptr<Child> shell_;
};

// The level of n samples from `from` on.
double rms(const std::vector<int16_t>& x, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(n));
}

// Undoes what a case changed, also when it failed half-way.
struct GraphReset {
  bool source;
  ~GraphReset() {
    shell("pw-metadata -n settings 0 clock.force-rate 0 >/dev/null");
    shell("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
    if (source && removeSource()) createSource(48000);
  }
};

// A case's player files, made by the fixture: the call plays them in turn.
enum class File { noise, noise44kMono };

struct Step {
  const char* name;
  std::function<bool(Call&, AudioProcess&, Stream&)> apply;
};

Step setting(const char* name, const std::string& key, int value) {
  return {name, [key, value](Call&, AudioProcess&, Stream&) {
            return shell("pw-metadata -n settings 0 " + key + " " + std::to_string(value) + " >/dev/null");
          }};
}

Step remakeSource(const char* name, int rate) {
  return {name, [rate](Call& call, AudioProcess&, Stream&) {
            return removeSource() && createSource(rate) && call.feedMicrophone();
          }};
}

// Unplugged for a moment (the session manager makes the sink's monitor the
// default meanwhile), then plugged in again.
Step unplugAndReplug(const char* name) {
  return {name, [](Call& call, AudioProcess& p, Stream& s) {
            if (!removeSource()) return false;
            collectFor(p, s, 1000ms);  // recording on meanwhile
            return createSource(48000) && call.feedMicrophone();
          }};
}

Step reopen(const char* name) {
  return {name, [](Call& call, AudioProcess&, Stream&) { return call.reopen(); }};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<File> files{File::noise};
  int quantum = 0;  // forced before the recording
  bool remakesSource = false;
};

// Named by its case in test listings, not dumped as bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GraphChangeTest : public E2eTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GraphChangeTest, IsPlacedAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing measurement; meaningless under a sanitizer";
#endif
  const Case& c = GetParam();
  const std::string noise = writeNoise(dir_ / "noise.wav", 30);
  const std::string noise44 = "--rate=44100 --channels=1 " + writeNoise(dir_ / "noise44.wav", 30, 44100);
  std::vector<std::string> files;
  for (File f : c.files) files.push_back(f == File::noise ? noise : noise44);
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "per pid");
    GraphReset reset{c.remakesSource};
    if (c.quantum) {
      ASSERT_TRUE(shell("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(c.quantum) + " >/dev/null"));
    }
    Call call(files);
    ASSERT_TRUE(call.feedMicrophone());
    AudioProcess p;
    Stream s;
    // Before the start's own origin: positions reckoned from it are late,
    // never early, so no window below starts less than 0.3 s after its change.
    const auto origin = Clock::now();
    ASSERT_EQ(startOn(p, s, global ? json::array() : json{call.pid()}, 1), (json{{"id", 1}, {"ok", true}}))
        << p.stderrSoFar();
    collectFor(p, s, 1500ms);
    std::vector<size_t> changedAt;
    for (const Step& step : c.steps) {
      ASSERT_TRUE(step.apply(call, p, s)) << step.name;
      changedAt.push_back(size_t(std::chrono::duration<double>(Clock::now() - origin).count() * kRate));
      collectFor(p, s, 2000ms);
    }
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    expectWellFramed(s);

    // Quarter-second windows: short enough that a misplacement which the
    // clock loop would creep back over shows in each of them.
    constexpr size_t kWindow = 4000;
    constexpr int kMaxLag = 160;  // ±10 ms
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const size_t from = changedAt[i] + size_t(0.3 * kRate);
      const size_t to = i + 1 < changedAt.size() ? changedAt[i + 1] : s.me.size() - kMaxLag;
      std::string seen;
      int worst = 0;
      double weakest = 1;
      std::string levels;  // of the windows that do not correlate: which channel is quiet
      for (size_t at = from; at + kWindow <= to; at += kWindow) {
        const Lag lag = lagAt(s.me, s.them, at, kWindow, kMaxLag);
        char one[96];
        std::snprintf(one, sizeof one, " %d (%.2f)", lag.samples, lag.correlation);
        seen += one;
        if (std::abs(lag.samples) > std::abs(worst)) worst = lag.samples;
        weakest = std::min(weakest, lag.correlation);
        if (lag.correlation <= 0.5) {
          std::snprintf(one, sizeof one, "\n  at %.2f s: me %.0f, them %.0f rms", double(at) / kRate,
                        rms(s.me, at, kWindow), rms(s.them, at, kWindow));
          levels += one;
        }
      }
      std::printf("%s, %s, %s: them lags me by%s\n", c.name, global ? "global" : "per pid", c.steps[i].name,
                  seen.c_str());
      const std::string log = problemsIn(p.stderrSoFar());
      EXPECT_FALSE(seen.empty()) << c.steps[i].name << ": no window to judge\n" << log;
      EXPECT_GT(weakest, 0.5) << c.steps[i].name << ":" << seen << levels << "\n" << log;
      EXPECT_LE(std::abs(worst), 1) << c.steps[i].name << ":" << seen << "\n" << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphChangeTest,
    ::testing::Values(Case{"RateForcedTo44100", {setting("44100 Hz", "clock.force-rate", 44100)}},
                      Case{"Quantum256To2048To128",
                           {setting("quantum 2048", "clock.force-quantum", 2048),
                            setting("quantum 128", "clock.force-quantum", 128)},
                           {File::noise},
                           256},
                      // A headset's profile switch: the same microphone, now 16 kHz.
                      Case{"MicrophoneTurns16kHz", {remakeSource("16 kHz source", 16000)}, {File::noise}, 0, true},
                      Case{"MicrophoneUnpluggedAndPluggedIn", {unplugAndReplug("re-plugged")}, {File::noise}, 0, true},
                      Case{"CallReopensItsStreamThenAt44kHzMono",
                           {reopen("reopened"), reopen("reopened at 44.1 kHz mono")},
                           {File::noise, File::noise, File::noise44kMono}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelo::e2e
