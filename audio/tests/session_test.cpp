// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <regex>
#include <thread>

#include "audio/base/frames.h"
#include "audio/settings/settings.h"
#include "audio/platform/sim/sim_platform.h"
#include "audio/session/echo_canceller.h"
#include "audio/session/session.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/support/frames.h"
#include "audio/tests/support/wait_for.h"
#include "audio/tests/sim_fixture.h"

namespace qelo {
namespace {

using platform::AudioFormat;
using platform::SampleType;
using platform::sim::SimOp;
using testing::Frame;

const AudioFormat kTapFormat{48000, 2, SampleType::float32, true};
const AudioFormat kMicFormat{48000, 1, SampleType::float32, true};
const std::vector<int64_t> kCallPids = {812};

std::vector<float> tone(size_t frames, size_t channels, double hz, float amplitude, size_t phaseStart = 0) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i + phaseStart) / 48000));
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

class SessionTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    makeControlQueue();
    char dir[] = "/tmp/qelo-session-XXXXXX";
    stateDir = ::mkdtemp(dir);
    settings::grantMarker = stateDir + "/state/system-audio-granted";
    sim->setAudioServer(true);
    sim->setTapFormat(kTapFormat.streamDescription());
    sim->setInputFormat(kMicFormat);
    sim->addProcess(812, 1, "/usr/bin/call", "call");
    sim->addProcessObject(812);
    startTicks = sim->manualClock().now();
  }
  void TearDown() override {
    session::current.reset();
    SimTest::TearDown();
    std::filesystem::remove_all(stateDir);
  }

  void advance(double seconds) { sim->manualClock().advanceSeconds(seconds); }
  uint64_t ticksAfterStart(double seconds) { return startTicks + static_cast<uint64_t>(seconds * 1e9); }

  void mic(double at, const std::vector<float>& samples) {
    platform::PcmBuffer b{kMicFormat, static_cast<uint32_t>(samples.size()), {std::as_bytes(std::span(samples))}};
    ASSERT_TRUE(sim->currentEngine()->deliverInput(b, {ticksAfterStart(at), true}));
  }
  // One IO cycle of the tap's device, waited for on the tap's queue.
  void tapIO(double at, const std::vector<float>& interleaved) {
    auto devices = sim->devices();
    ASSERT_EQ(devices.size(), 1u);
    auto bytes = std::as_bytes(std::span(interleaved));
    ASSERT_EQ(sim->deliverIO(devices[0], std::vector<std::byte>(bytes.begin(), bytes.end()),
                             {ticksAfterStart(at), platform::kTimeStampHostTimeValid}),
              1u);
    syncTapQueue();
  }
  // Waits for what is queued on the running tap's queue (the one it
  // registered its IO on). Only while the tap exists: the queue goes with it.
  void syncTapQueue() {
    for (const auto& call : sim->calls()) {
      if (call.op == SimOp::createIOProcID && call.queue) const_cast<dispatch::SerialQueue*>(call.queue)->sync([] {});
    }
  }
  bool markerExists() {
    struct stat st {};
    return ::stat(settings::grantMarker.c_str(), &st) == 0;
  }

  std::string stateDir;
  uint64_t startTicks = 0;
};

std::vector<size_t> audioLengths(const std::vector<Frame>& frames, uint8_t kind) {
  std::vector<size_t> out;
  for (const auto& f : frames) {
    if (f.kind == kind) out.push_back(f.payload.size() / 2);
  }
  return out;
}

std::vector<int16_t> channelSamples(const std::vector<Frame>& frames, uint8_t kind) {
  std::vector<int16_t> out;
  for (const auto& f : frames) {
    if (f.kind == kind) {
      auto s = f.samples();
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

TEST_F(SessionTest, TicksWriteNothingDuringTheLatencyThenEverythingOlderInPairs) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start({}, true), std::nullopt);
    for (int step = 0; step < 4; ++step) {
      advance(0.1);
      s->syncMixer();
    }
    s->stop();
  });
  auto frames = testing::parseFrames(out.out);
  // Ticks at 0.1 and 0.2 write nothing, 0.3 writes 0.05 s, 0.4 another 0.1 s;
  // the stop at 0.4 completes the last 0.25 s.
  EXPECT_EQ(audioLengths(frames, 1), (std::vector<size_t>{800, 1600, 4000}));
  EXPECT_EQ(audioLengths(frames, 2), (std::vector<size_t>{800, 1600, 4000}));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, i % 2 == 0 ? 1 : 2) << i;
  EXPECT_TRUE(sim->taps().empty());
  for (auto op : sim->callOps()) EXPECT_NE(op, SimOp::createProcessTap);
}

// With echo removal the ticks write whole 10 ms blocks only, as far as the
// canceller has handed them back, and hold back the rest for the next tick;
// the stop still ends both streams exactly at its moment. A microphone-only
// session has nothing to remove and writes as without it.
TEST_F(SessionTest, EchoRemovalWritesWholeBlocksUntilTheStop) {
  const size_t held = session::makeEchoCanceller()->latency();
  const struct {
    const char* name;
    bool micOnly, echoCancel;
    std::vector<size_t> lengths;
  } cases[] = {
      {"without", false, false, {849, 1650, 4000}},
      {"with", false, true, {800 - held, 1600, 4099 + held}},
      {"with, microphone only", true, true, {849, 1650, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<session::Session>();
    auto out = testing::captureOutput([&] {
      ASSERT_EQ(s->start(kCallPids, c.micOnly, c.echoCancel), std::nullopt);
      advance(0.3031);  // 849.6 samples are due
      s->syncMixer();
      advance(0.1031);  // 2499.2
      s->syncMixer();
      s->stop();  // at 0.4062 s: 6499.2
    });
    const auto frames = testing::parseFrames(out.out);
    EXPECT_EQ(audioLengths(frames, 1), c.lengths);
    EXPECT_EQ(audioLengths(frames, 2), c.lengths);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, i % 2 == 0 ? 1 : 2) << i;
  }
}

// Stands in for a canceller: hands each sample back negated, `latency`
// samples after it went in, so that every position of `me` shows whether it
// went through the canceller and came back to its own place.
class NegatingDelay final : public session::EchoCanceller {
 public:
  explicit NegatingDelay(size_t latency) : line_(latency, 0) {}
  void process(std::span<int16_t> near, std::span<const int16_t>) override {
    for (int16_t& v : near) {
      line_.push_back(int16_t(-v));
      v = line_.front();
      line_.pop_front();
    }
  }
  size_t latency() const override { return line_.size(); }

 private:
  std::deque<int16_t> line_;
};

// Whatever the canceller's latency, block-sized or not, every sample of `me`
// is its output for that very position, across frames of up to a second
// after a stall and the stop's partial block; the stop ends at its moment.
TEST_F(SessionTest, EveryPositionOfMeIsTheCancellersOutputForIt) {
  std::vector<float> voice(4 * 48000);
  uint32_t state = 0x2545F491u;
  for (auto& v : voice) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = 0.5f * (float(state % 20001) / 10000.0f - 1.0f);
  }
  auto record = [&](std::optional<size_t> latency) {
    startTicks = sim->manualClock().now();
    auto s = std::make_shared<session::Session>(session::makeSoxrConverter,
                                                [&] { return std::make_unique<NegatingDelay>(latency.value_or(0)); });
    auto out = testing::captureOutput([&] {
      ASSERT_EQ(s->start({}, false, latency.has_value()), std::nullopt);
      for (size_t first = 0; first < voice.size(); first += 4800)
        mic(double(first) / 48000,
            std::vector<float>(voice.begin() + ptrdiff_t(first), voice.begin() + ptrdiff_t(first + 4800)));
      advance(0.3031);
      s->syncMixer();
      advance(0.1031);
      s->syncMixer();
      advance(2.75);  // 2.75 s due at once
      s->syncMixer();
      advance(0.0123);
      s->stop();  // at 3.1685 s
    });
    return channelSamples(testing::parseFrames(out.out), 1);
  };
  const auto raw = record(std::nullopt);
  ASSERT_EQ(raw.size(), 50696u);
  for (size_t latency : {size_t(0), size_t(112), size_t(160), size_t(300)}) {
    SCOPED_TRACE("latency " + std::to_string(latency));
    sim->clearCalls();
    const auto me = record(latency);
    ASSERT_EQ(me.size(), raw.size());
    size_t wrong = 0;
    for (size_t i = 0; i < me.size(); ++i) wrong += me[i] != -raw[i];
    EXPECT_EQ(wrong, 0u);
  }
}

// The call plays noise for 9 s; the microphone hears it 40 ms later through
// a room of two reflections, and from 6 s on the user too (a 440 Hz tone),
// alone from 9 s on; at 4 s the microphone restarts. With echo removal the far end is gone from `me` once the
// canceller has learnt the room, and the user comes through where and as
// loud as spoken, while both talk and alone; `them` is the same either way.
TEST_F(SessionTest, EchoRemovalTakesTheCallOutOfTheMicrophoneAndKeepsTheUser) {
  constexpr size_t kSeconds = 12;
  constexpr size_t kFrames = kSeconds * 48000;
  std::vector<float> far(kFrames);
  uint32_t state = 0x9E3779B9u;
  for (size_t i = 0; i < 9 * 48000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    far[i] = 0.3f * (float(state % 20001) / 10000.0f - 1.0f);
  }
  const auto user = tone(kFrames, 1, 440, 0.1f);
  auto echoOf = [&](size_t i) {
    const double direct = i >= 1920 ? 0.5 * far[i - 1920] : 0;      // 40 ms
    const double reflected = i >= 2880 ? -0.2 * far[i - 2880] : 0;  // 60 ms
    return float(direct + reflected);
  };
  auto record = [&](bool echoCancel, bool withEcho) {
    sim->clearCalls();  // the last recording's tap queue is gone
    startTicks = sim->manualClock().now();
    auto s = std::make_shared<session::Session>();
    auto out = testing::captureOutput([&] {
      ASSERT_EQ(s->start(kCallPids, false, echoCancel), std::nullopt);
      // As the audio comes in: each 0.1 s of both, then the tick after it.
      for (size_t first = 0; first < kFrames; first += 4800) {
        for (size_t cycleStart = first; cycleStart < first + 4800; cycleStart += 480) {
          std::vector<float> cycle(480 * 2);
          for (size_t i = 0; i < 480; ++i) cycle[2 * i] = cycle[2 * i + 1] = far[cycleStart + i];
          tapIO(double(cycleStart) / 48000, cycle);
        }
        if (first == 4 * 48000) {
          // The input is rebuilt on a new engine: the canceller keeps what it learnt.
          ASSERT_EQ(sim->postConfigurationChange(sim->currentEngine()), 1u);
          settings::control->sync([] {});
        }
        std::vector<float> buffer(4800);
        for (size_t i = 0; i < 4800; ++i) {
          const size_t at = first + i;
          buffer[i] = (withEcho ? echoOf(at) : 0.0f) + (at >= 6 * 48000 ? user[at] : 0.0f);
        }
        mic(double(first) / 48000, buffer);
        advance(0.1);
        s->syncMixer();
      }
      s->stop();
    });
    const auto frames = testing::parseFrames(out.out);
    return std::pair(channelSamples(frames, 1), channelSamples(frames, 2));
  };
  const auto [rawMe, rawThem] = record(false, true);
  const auto [cleanMe, cleanThem] = record(true, true);
  const auto userAlone = record(false, false).first;
  ASSERT_EQ(rawMe.size(), kSeconds * 16000);
  ASSERT_EQ(cleanMe.size(), rawMe.size());
  ASSERT_EQ(userAlone.size(), rawMe.size());
  EXPECT_EQ(cleanThem, rawThem);

  auto energy = [](const std::vector<int16_t>& x, double from, double to) {
    double sum = 0;
    for (auto i = size_t(from * 16000); i < size_t(to * 16000); ++i) sum += double(x[i]) * x[i];
    return sum;
  };
  // Sample by sample against the user alone: shifted by a few samples, the
  // tone would not line up.
  auto correlation = [&](double from, double to) {
    double dot = 0;
    for (auto i = size_t(from * 16000); i < size_t(to * 16000); ++i) dot += double(cleanMe[i]) * userAlone[i];
    return dot / std::sqrt(energy(cleanMe, from, to) * energy(userAlone, from, to));
  };
  auto db = [](double ratio) { return 10 * std::log10(ratio); };
  const double reduction = db(energy(rawMe, 4, 6) / energy(cleanMe, 4, 6));
  // Before the restart: before what the mixer had written by then, too.
  const double beforeRestart = db(energy(rawMe, 2.5, 3.5) / energy(cleanMe, 2.5, 3.5));
  const double afterRestart = db(energy(rawMe, 4, 5) / energy(cleanMe, 4, 5));
  const double doubleTalk = db(energy(cleanMe, 7, 9) / energy(userAlone, 7, 9));
  const double userOnly = db(energy(cleanMe, 10, 12) / energy(userAlone, 10, 12));
  std::printf(
      "far end down %.1f dB (%.1f dB from 2.5 to 3.5 s, %.1f dB in the second after the microphone's restart); the "
      "user changed by %.2f dB while both talk (correlation %.3f), by %.2f dB alone (%.3f)\n",
      reduction, beforeRestart, afterRestart, doubleTalk, correlation(7, 9), userOnly, correlation(10, 12));
  EXPECT_GT(reduction, 15.0);
  EXPECT_GT(afterRestart, beforeRestart - 3.0);  // nothing learnt anew
  EXPECT_GT(correlation(7, 9), 0.85);
  EXPECT_NEAR(userOnly, 0.0, 1.0);
  EXPECT_GT(correlation(10, 12), 0.95);
}

TEST_F(SessionTest, AStalledMixerCatchesUpInFramesOfAtMostOneSecond) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    advance(2.75);  // 2.5 s are due at once
    s->syncMixer();
  });
  auto frames = testing::parseFrames(out.out);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(frames[i].kind, i % 2 == 0 ? 1 : 2);
    EXPECT_EQ(frames[i].payload.size() / 2, (std::vector<size_t>{16000, 16000, 8000})[i / 2]);
  }
  testing::captureOutput([&] { s->stop(); });
}

TEST_F(SessionTest, StopCompletesBothStreamsUpToTheMomentOfTheStop) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    mic(0.5, tone(4800, 1, 440, 0.5f));  // 0.1 s of sound on the microphone only
    for (int i = 0; i < 12; ++i) advance(0.1);
    advance(0.0345);
    s->stop();
  });
  auto frames = testing::parseFrames(out.out);
  const auto me = channelSamples(frames, 1);
  const auto them = channelSamples(frames, 2);
  EXPECT_EQ(me.size(), 19752u);  // floor(1.2345 * 16000)
  EXPECT_EQ(them.size(), 19752u);
  EXPECT_TRUE(std::all_of(them.begin(), them.end(), [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::any_of(me.begin(), me.end(), [](int16_t v) { return std::abs(v) > 1000; }));
  EXPECT_FALSE(markerExists());  // sound on the microphone alone is no system-audio grant
}

TEST_F(SessionTest, StartFailuresLeaveNothingRunning) {
  struct Case {
    const char* name;
    int32_t authorization;
    bool tapsSupported;
    bool inputDevice;
    bool micOnly;
    std::vector<int64_t> pids;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"denied", platform::kAuthorizationDenied, true, true, false, {812}, "permission"},
      {"restricted", platform::kAuthorizationRestricted, true, true, true, {812}, "permission"},
      {"undecided passes", platform::kAuthorizationNotDetermined, true, true, false, {812}, std::nullopt},
      {"no process taps", platform::kAuthorizationAuthorized, false, true, false, {812}, "unsupported-os"},
      {"mic only skips the gate", platform::kAuthorizationAuthorized, false, true, true, {999}, std::nullopt},
      {"unknown process", platform::kAuthorizationAuthorized, true, true, false, {999}, "process-not-found"},
      {"no input device", platform::kAuthorizationAuthorized, true, false, false, {812}, "microphone-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearCalls();
    sim->setMicrophoneAuthorization(c.authorization);
    sim->setProcessTapsSupported(c.tapsSupported);
    sim->setInputFormat(c.inputDevice ? kMicFormat : AudioFormat{});
    auto s = std::make_shared<session::Session>();
    std::optional<std::string> result;
    auto out = testing::captureOutput([&] {
      result = s->start(c.pids, c.micOnly);
      advance(1.0);
      s->syncMixer();
      if (!result) s->stop();
    });
    EXPECT_EQ(result, c.expected);
    if (c.expected) {
      EXPECT_EQ(out.out, "");  // no timer: no frame, ever
      EXPECT_TRUE(sim->taps().empty());
      EXPECT_TRUE(sim->devices().empty());
      if (c.expected == "permission") {
        EXPECT_TRUE(sim->calls().empty());
      }
    }
  }
}

TEST_F(SessionTest, TapAudioLandsAtItsTimeStampAndRecordsTheGrant) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    // 0.5 s of a 1 kHz tone stamped 2.0 s after the start, in 10 ms cycles.
    for (int i = 0; i < 50; ++i) tapIO(2.0 + i * 0.01, tone(480, 2, 1000, 0.5f, size_t(i) * 480));
    EXPECT_FALSE(markerExists());
    advance(0.1);
    s->syncMixer();
    settings::control->sync([] {});  // where the mixer hands the marker to
    EXPECT_TRUE(markerExists());     // the first tick after the tap carried sound
    advance(2.9);
    s->stop();
  });
  const auto them = channelSamples(testing::parseFrames(out.out), 2);
  ASSERT_EQ(them.size(), 48000u);
  auto peak = [&](size_t from, size_t to) {
    int m = 0;
    for (size_t i = from; i < to; ++i) m = std::max(m, std::abs(int(them[i])));
    return m;
  };
  EXPECT_LT(peak(0, 32000 - 16), 50);                // silence before 2.0 s
  EXPECT_GT(peak(32000 + 16, 32000 + 7900), 10000);  // the tone from 2.0 s on
  EXPECT_LT(peak(32000 + 8000 + 64, 48000), 50);     // and nothing after its 0.5 s
}

// One buffer stamped an hour ahead (a wrong stamp: nothing captures the
// future) is the channel's to ignore; it holds up none of the audio after it.
TEST_F(SessionTest, ABufferStampedAnHourAheadHoldsUpNothingAfterIt) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    for (int i = 0; i < 150; ++i) {
      advance(0.01);
      if (i == 50) tapIO(3600.0, tone(480, 2, 1000, 0.5f, size_t(i) * 480));
      tapIO(i * 0.01, tone(480, 2, 1000, 0.5f, size_t(i) * 480));
      s->syncMixer();
    }
    advance(0.5);
    s->stop();
  });
  EXPECT_EQ(out.err, "qelo-audio: channel 2: ignored a buffer stamped 3599 s ahead of the output\n");
  const auto them = channelSamples(testing::parseFrames(out.out), 2);
  ASSERT_GE(them.size(), 24000u);
  for (size_t block = 160; block + 160 <= 24000; block += 160) {
    int peak = 0;
    for (size_t i = block; i < block + 160; ++i) peak = std::max(peak, std::abs(int(them[i])));
    EXPECT_GT(peak, 4000) << "block at " << block;
  }
}

// The same clicks reach the microphone in 0.1 s buffers and the tap in
// 256-frame cycles, stamped alike: the two channels carry them at the same
// positions although the converter holds back more of the small buffers.
TEST_F(SessionTest, OneSoundOnBothSourcesLinesUpWhateverTheirBufferSizes) {
  auto click = [](size_t first, size_t frames, size_t channels) {
    std::vector<float> out(frames * channels, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
      if ((first + i) % 12000 == 6000) std::fill_n(out.begin() + ptrdiff_t(i * channels), channels, 0.9f);
    }
    return out;
  };
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    for (size_t first = 0; first < 48000; first += 4800) mic(double(first) / 48000, click(first, 4800, 1));
    for (size_t first = 0; first < 48000; first += 256) tapIO(double(first) / 48000, click(first, 256, 2));
    advance(2.0);
    s->stop();
  });
  const auto frames = testing::parseFrames(out.out);
  auto clicks = [](const std::vector<int16_t>& x) {
    std::vector<size_t> at;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::abs(int(x[i])) > 8000 && (at.empty() || i - at.back() > 100)) at.push_back(i);
    }
    return at;
  };
  const auto me = clicks(channelSamples(frames, 1));
  const auto them = clicks(channelSamples(frames, 2));
  ASSERT_EQ(me.size(), 4u);  // 0.125, 0.375, 0.625 and 0.875 s
  ASSERT_EQ(them.size(), me.size());
  for (size_t i = 0; i < me.size(); ++i) {
    EXPECT_EQ(me[i], 2000 + 4000 * i);
    EXPECT_EQ(them[i], me[i]);
  }
}

// Positions of clicks: the peak of each run of samples above 8000.
std::vector<int64_t> clickPositions(const std::vector<int16_t>& x) {
  std::vector<int64_t> at;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(int(x[i])) <= 8000) continue;
    size_t peak = i;
    for (size_t j = i; j < std::min(x.size(), i + 16); ++j) {
      if (std::abs(int(x[j])) > std::abs(int(x[peak]))) peak = j;
    }
    at.push_back(int64_t(peak));
    i += 100;
  }
  return at;
}

// Clicks at 0.5, 1.5 and 2.5 s on both sources. The microphone changes its
// format at 1.0 s (a new engine at 44.1 kHz) and restarts at 2.0 s in the
// same format, each time with a gap shorter than the resynchronisation
// distance; the tap runs on throughout. Every click lands where it was
// captured, on both channels.
TEST_F(SessionTest, ClicksLineUpAcrossAFormatChangeAndARestart) {
  const AudioFormat mic44{44100, 1, SampleType::float32, true};
  const double clicks[] = {0.5, 1.5, 2.5};
  // frames of one buffer at rate, starting at `start` s, with any click that falls in it
  auto clicked = [&](double start, size_t frames, size_t channels, double rate) {
    std::vector<float> out(frames * channels, 0.0f);
    for (double c : clicks) {
      const auto i = std::llround((c - start) * rate);
      if (i >= 0 && i < std::llround(frames)) std::fill_n(out.begin() + i * ptrdiff_t(channels), channels, 0.9f);
    }
    return out;
  };
  auto micAt = [&](double at, const AudioFormat& format, const std::vector<float>& samples) {
    platform::PcmBuffer b{format, static_cast<uint32_t>(samples.size()), {std::as_bytes(std::span(samples))}};
    ASSERT_TRUE(sim->currentEngine()->deliverInput(b, {ticksAfterStart(at), true}));
  };
  auto restartMic = [&](const AudioFormat& format) {
    sim->setInputFormat(format);
    ASSERT_EQ(sim->postConfigurationChange(sim->currentEngine()), 1u);
    settings::control->sync([] {});
  };
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    for (int i = 0; i < 300; ++i) tapIO(i * 0.01, clicked(i * 0.01, 480, 2, 48000));
    for (int i = 0; i < 10; ++i) micAt(i * 0.1, kMicFormat, clicked(i * 0.1, 4800, 1, 48000));
    restartMic(mic44);
    for (int i = 0; i < 9; ++i) micAt(1.05 + i * 0.1, mic44, clicked(1.05 + i * 0.1, 4410, 1, 44100));
    restartMic(mic44);
    for (int i = 0; i < 9; ++i) micAt(2.07 + i * 0.1, mic44, clicked(2.07 + i * 0.1, 4410, 1, 44100));
    advance(3.2);
    s->stop();
  });
  const auto frames = testing::parseFrames(out.out);
  const auto me = clickPositions(channelSamples(frames, 1));
  const auto them = clickPositions(channelSamples(frames, 2));
  ASSERT_EQ(me.size(), 3u);
  ASSERT_EQ(them.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto truth = std::llround(clicks[i] * 16000);
    EXPECT_NEAR(me[i], truth, 1) << "click " << i;
    EXPECT_NEAR(them[i], truth, 1) << "click " << i;
    EXPECT_NEAR(me[i], them[i], 1) << "click " << i;
  }
}

// Both sources deliver a tone right up to the moment of the stop: the final
// flush writes it all, including what the converters still held back, and no
// 10 ms block of either channel is silent.
TEST_F(SessionTest, TheFinalFlushWritesWhatTheConvertersHeldBack) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    for (int i = 0; i < 100; ++i) tapIO(i * 0.01, tone(480, 2, 1000, 0.5f, size_t(i) * 480));
    for (int i = 0; i < 10; ++i) mic(i * 0.1, tone(4800, 1, 440, 0.5f, size_t(i) * 4800));
    advance(1.0);
    s->stop();
  });
  const auto frames = testing::parseFrames(out.out);
  for (uint8_t kind : {1, 2}) {
    const auto x = channelSamples(frames, kind);
    ASSERT_EQ(x.size(), 16000u);
    for (size_t block = 0; block < x.size(); block += 160) {
      int peak = 0;
      for (size_t i = block; i < block + 160; ++i) peak = std::max(peak, std::abs(int(x[i])));
      EXPECT_GT(peak, 4000) << "channel " << int(kind) << ", block at " << block;
    }
  }
}

// A player ends mid-session and its tap goes quiet: what the converter held
// back of its last cycles is written at its time, not dropped as late at the
// stop.
TEST_F(SessionTest, AStreamThatEndsMidSessionKeepsItsLastSamples) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    // 0.5 s of tone in 10 ms cycles, each arriving as its time has passed,
    // and placed before the clock moves on: a tick queued behind the mixer
    // would otherwise run only once the clock is far ahead of the cycles
    // queued after it, and write their time out as silence (a mixer stalled
    // for that long, which this test is not about).
    for (int i = 0; i < 50; ++i) {
      advance(0.01);
      tapIO(i * 0.01, tone(480, 2, 1000, 0.5f, size_t(i) * 480));
      s->syncMixer();
    }
    for (int i = 0; i < 10; ++i) {
      advance(0.1);
      s->syncMixer();
    }
    s->stop();
  });
  EXPECT_EQ(out.err, "");
  const auto them = channelSamples(testing::parseFrames(out.out), 2);
  ASSERT_GE(them.size(), 8000u);
  for (size_t block = 0; block + 160 <= 8000; block += 160) {
    int peak = 0;
    for (size_t i = block; i < block + 160; ++i) peak = std::max(peak, std::abs(int(them[i])));
    EXPECT_GT(peak, 4000) << "block at " << block;
  }
}

// A parent that stops reading holds the mixer up in its write, and with it
// the output lock (held here by the test instead). The sources go on; beyond
// 10 s per channel their newest audio is left out, silence in its place, so
// that the streams the parent reads afterwards still cover the session sample
// for sample, with the audio that was kept where it was captured. However
// long the stall: past a minute the channel refuses audio that far ahead of
// what it wrote, so what comes after the stall must wait for the silence
// before it to be written.
class StalledParentTest : public SessionTest {
 protected:
  void stallFor(double stall) {
    auto s = std::make_shared<session::Session>();
    double t = 0;
    auto feed = [&](double until) {
      for (; t < until - 1e-6; t += 0.1) {
        const auto phase = static_cast<size_t>(std::lround(t * 48000));
        tapIO(t, tone(4800, 2, 1000, 0.5f, phase));
        mic(t, tone(4800, 1, 440, 0.5f, phase));
        advance(0.1);
      }
    };
    auto out = testing::captureOutput([&] {
      ASSERT_EQ(s->start(kCallPids), std::nullopt);
      feed(1.0);
      s->syncMixer();
      {
        std::lock_guard stalled(base::outputLock);
        // The parent stops reading at the next tick's write. Whatever the
        // mixer takes before it is held up there lies beyond the 10 s it
        // keeps, so the rest is fed only once it waits in that write: on a
        // busy machine it may get there seconds of the clock later.
        feed(1.1);
        ASSERT_TRUE(testing::waitFor([&] { return s->waitingToWrite(); }, std::chrono::seconds(60)));
        feed(1.0 + stall);
      }
      // The parent reads again: the mixer catches up before the next
      // buffer, as it does in real time.
      s->syncMixer();
      feed(3.0 + stall);
      s->stop();
    });
    const auto frames = testing::parseFrames(out.out);
    EXPECT_EQ(audioLengths(frames, 1), audioLengths(frames, 2));
    for (uint8_t kind : {1, 2}) {
      SCOPED_TRACE(kind);
      const auto x = channelSamples(frames, kind);
      ASSERT_EQ(x.size(), size_t(std::lround((3.0 + stall) * 16000)));
      auto peak = [&](double from) {
        int p = 0;
        for (size_t i = size_t(from * 16000); i < size_t((from + 0.1) * 16000); ++i)
          p = std::max(p, std::abs(int(x[i])));
        return p;
      };
      // Kept: from the start through the first 10 s of the stall (which
      // began at 1.0 s, give or take the buffer the mixer took last); left
      // out: the rest of it; and recorded again once the parent reads.
      for (double at = 0.5; at < 10.6; at += 0.1) EXPECT_GT(peak(at), 4000) << "at " << at;
      for (double at = 11.5; at < stall + 0.6; at += 0.1) EXPECT_EQ(peak(at), 0) << "at " << at;
      for (double at = stall + 1.5; at < stall + 2.6; at += 0.1) EXPECT_GT(peak(at), 4000) << "at " << at;
    }
    // One line for the stall, with what it cost.
    const std::string left = std::to_string(int(stall) - 11) + "|" + std::to_string(int(stall) - 10);
    const std::string ended = std::to_string(int(stall)) + "|" + std::to_string(int(stall) + 1);
    EXPECT_TRUE(std::regex_match(
        out.err, std::regex("qelo-audio: standard output was not read: left out (" + left + ")\\.\\d s of me and (" +
                            left + ")\\.\\d s of them beyond 10\\.0 s held, between 11\\.\\d s and (" + ended +
                            ")\\.\\d s into the session; silence in their place\n")))
        << out.err;
  }
};

TEST_F(StalledParentTest, For30Seconds) { stallFor(30); }
TEST_F(StalledParentTest, For100Seconds) { stallFor(100); }

TEST_F(SessionTest, ALostDeviceEndsTheSessionOnceAfterItsLastAudio) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    settings::control->sync([&] { session::current = s; });
    advance(0.5);
    s->syncMixer();
    const auto device = sim->devices().at(0);
    sim->setDeviceAlive(device, false);
    sim->setDeviceAlive(device, false);  // reported twice
    // The end runs on the control queue and destroys the tap with its queue:
    // wait there, never on the tap's queue, which may be going away.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      settings::control->sync([&] { ended = session::current == nullptr; });
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The second report's end, queued before the tap's queue finished.
    settings::control->sync([] {});
  });
  auto frames = testing::parseFrames(out.out);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.back().kind, 0);
  EXPECT_EQ(frames.back().payload, R"({"event":"ended","reason":"device-lost"})");
  for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_NE(frames[i].kind, 0);
  EXPECT_EQ(session::current, nullptr);
  EXPECT_TRUE(sim->devices().empty());
}

TEST_F(SessionTest, ALossReportedAfterTheStopOrForAnotherSessionSendsNothing) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start(kCallPids), std::nullopt);
    const auto device = sim->devices().at(0);
    // Not the current session: ignored.
    sim->setDeviceAlive(device, false);
    syncTapQueue();
    settings::control->sync([] {});
    s->stop();
  });
  for (const auto& f : testing::parseFrames(out.out)) EXPECT_NE(f.kind, 0);
}

TEST_F(SessionTest, AFailedMicrophoneRestartEndsTheSession) {
  auto s = std::make_shared<session::Session>();
  auto out = testing::captureOutput([&] {
    ASSERT_EQ(s->start({}, true), std::nullopt);
    settings::control->sync([&] { session::current = s; });
    sim->setInputFormat(AudioFormat{});  // the new input has no usable device
    EXPECT_EQ(sim->postConfigurationChange(sim->currentEngine()), 1u);
    // The restart waits 3 s for another default source, fails, and reports;
    // then the session ends.
    for (int i = 0; i < 40; ++i) {
      advance(0.1);
      settings::control->sync([] {});
      settings::control->sync([] {});
    }
  });
  auto frames = testing::parseFrames(out.out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, R"({"event":"ended","reason":"device-lost"})");
  EXPECT_NE(out.err.find("microphone: input configuration changed, restarting"), std::string::npos);
  EXPECT_EQ(session::current, nullptr);
}

}  // namespace
}  // namespace qelo
