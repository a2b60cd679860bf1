// SPDX-License-Identifier: MIT
#include "audio/session/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audio/session/speex_echo_canceller.h"
#ifdef QELO_TEST_WEBRTC1
#include "audio/session/webrtc1_echo_canceller.h"
#else
#include "audio/session/webrtc_echo_canceller.h"
#endif

using qelo::session::EchoCanceller;

namespace {

constexpr int kRate = 16000;
constexpr size_t kBlock = EchoCanceller::kBlock;

// A voice-like test signal: a glottal tone with a wandering pitch and a few
// formant-like harmonics, cut into syllables and pauses, plus fricative
// noise bursts. Echo cancellers treat pure tones and white noise kindly;
// this has speech's gaps and changing spectrum.
std::vector<double> voice(double seconds, double pitchHz, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<double> out(n, 0.0);
  double phase = 0;
  size_t i = 0;
  while (i < n) {
    const size_t syllable = static_cast<size_t>((0.12 + 0.2 * unit(rng)) * kRate);
    const size_t pause = static_cast<size_t>((unit(rng) < 0.3 ? 0.15 + 0.3 * unit(rng) : 0.02) * kRate);
    const double f0 = pitchHz * (0.85 + 0.3 * unit(rng));
    const bool fricative = unit(rng) < 0.25;
    const double formant = 500 + 1500 * unit(rng);
    for (size_t k = 0; k < syllable && i < n; ++k, ++i) {
      const double env = std::sin(std::numbers::pi * static_cast<double>(k) / static_cast<double>(syllable));
      double s = 0;
      if (fricative) {
        s = 0.3 * gauss(rng);
      } else {
        phase += 2 * std::numbers::pi * f0 * (1.0 + 0.05 * std::sin(static_cast<double>(k) / 800.0)) / kRate;
        for (int h = 1; h <= 12; ++h) {
          const double fh = f0 * h;
          const double weight = 1.0 / h * (1.0 + 2.0 * std::exp(-std::pow((fh - formant) / 300.0, 2)));
          s += weight * std::sin(h * phase);
        }
        s *= 0.35;
      }
      out[i] = env * s;
    }
    i += pause;
  }
  return out;
}

// A room: the direct path after `delayMs`, then exponentially decaying noise
// for a reverberation time of rt60 seconds, scaled to `gainDb` of energy.
std::vector<double> room(double delayMs, double rt60, double gainDb, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const size_t delay = static_cast<size_t>(delayMs * kRate / 1000);
  const size_t tail = static_cast<size_t>(rt60 * kRate);
  std::vector<double> h(delay + tail, 0.0);
  h[delay] = 1.0;
  const double decay = std::log(1000.0) / (rt60 * kRate);  // -60 dB after rt60
  for (size_t k = 1; k < tail; ++k) h[delay + k] = 0.3 * gauss(rng) * std::exp(-decay * static_cast<double>(k));
  double energy = 0;
  for (double v : h) energy += v * v;
  const double scale = std::pow(10.0, gainDb / 20) / std::sqrt(energy);
  for (double& v : h) v *= scale;
  return h;
}

// Plain pointers: this is most of a test's time in an unoptimised build.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h) {
  std::vector<double> y(x.size(), 0.0);
  const size_t n = x.size();
  for (size_t k = 0; k < h.size() && k < n; ++k) {
    const double c = h[k];
    if (c == 0.0) continue;
    double* out = y.data() + k;
    const double* in = x.data();
    for (size_t i = 0; i < n - k; ++i) out[i] += c * in[i];
  }
  return y;
}

std::vector<int16_t> pcm(const std::vector<double>& x, double peak) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(x[i] * peak, -32768.0, 32767.0));
  return out;
}

// Runs a whole recording through the canceller and returns the cleaned
// microphone, moved back by the canceller's latency so that sample i of the
// result belongs to sample i of the input.
std::vector<int16_t> cancel(EchoCanceller& canceller, std::vector<int16_t> mic, const std::vector<int16_t>& far) {
  const size_t blocks = mic.size() / kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    canceller.process(std::span(mic).subspan(b * kBlock, kBlock), std::span(far).subspan(b * kBlock, kBlock));
  }
  mic.resize(blocks * kBlock);
  const size_t lag = canceller.latency();
  std::vector<int16_t> aligned(mic.begin() + static_cast<std::ptrdiff_t>(std::min(lag, mic.size())), mic.end());
  return aligned;
}

double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-12)); }

// A call on one timeline: what the call app plays, what the microphone
// hears, and what it would hear without the echo.
struct Call {
  std::vector<int16_t> far;
  std::vector<int16_t> mic;
  std::vector<double> cleanNear;
};

struct CallPlan {
  double seconds = 12;
  double farUntil = 1e9;   // the far end talks from 0 s until then
  double nearFrom = 1e9;   // the user talks from then on
  double nearUntil = 1e9;  // ... until then
  bool echoPath = true;    // false: a headset
  double delayMs = 40;     // the echo's delay beyond the timeline
  double noiseRms = 3.0;   // the microphone's own noise floor (about -80 dBFS)
  double movedAt = 1e9;    // from then on the echo comes through another room, 30 ms later
};

Call makeCall(const CallPlan& plan) {
  const size_t n = static_cast<size_t>(plan.seconds * kRate);
  std::vector<double> farD = voice(plan.seconds, 120, 11);
  std::vector<double> nearD = voice(plan.seconds, 210, 12);
  std::mt19937 rng(13);
  std::normal_distribution<double> gauss(0.0, plan.noiseRms);
  Call call;
  call.cleanNear.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    farD[i] = t < plan.farUntil ? farD[i] * 9000 : 0.0;
    call.cleanNear[i] = (t >= plan.nearFrom && t < plan.nearUntil ? nearD[i] * 6000 : 0.0) + gauss(rng);
  }
  call.far = pcm(farD, 1.0);
  std::vector<double> micD = call.cleanNear;
  if (plan.echoPath) {
    const auto echo = convolve(farD, room(plan.delayMs, 0.15, -6, 14));
    const auto moved = plan.movedAt < plan.seconds ? convolve(farD, room(plan.delayMs + 30, 0.15, -3, 15)) : echo;
    for (size_t i = 0; i < n; ++i) micD[i] += static_cast<double>(i) / kRate < plan.movedAt ? echo[i] : moved[i];
  }
  call.mic = pcm(micD, 1.0);
  return call;
}

size_t at(double seconds) { return static_cast<size_t>(seconds * kRate); }

// How much of the echo a canceller removed over [from, to): the echo in the
// microphone over what the output holds beyond the clean near end.
double erle(const Call& call, const std::vector<int16_t>& out, double from, double to) {
  double echo = 0;
  double residual = 0;
  for (size_t i = at(from); i < at(to) && i < out.size(); ++i) {
    const double e = call.mic[i] - call.cleanNear[i];
    const double r = out[i] - call.cleanNear[i];
    echo += e * e;
    residual += r * r;
  }
  return db(echo / residual);
}

struct NearEnd {
  double levelDb;  // the output's energy over the clean near end's
  double correlation;
};

NearEnd nearEnd(const Call& call, const std::vector<int16_t>& out, double from, double to) {
  double cross = 0;
  double clean = 0;
  double got = 0;
  for (size_t i = at(from); i < at(to) && i < out.size(); ++i) {
    cross += out[i] * call.cleanNear[i];
    clean += call.cleanNear[i] * call.cleanNear[i];
    got += static_cast<double>(out[i]) * out[i];
  }
  return {db(got / clean), cross / std::sqrt(clean * got)};
}

struct Library {
  std::string name;
  std::function<std::unique_ptr<EchoCanceller>()> make;
};

void PrintTo(const Library& library, std::ostream* os) { *os << library.name; }

// What every canceller we build must do: the one qelo-audio records with,
// and the one it was measured against.
class EchoCancellerTest : public ::testing::TestWithParam<Library> {};

// Far end alone, heard through a room 40 ms late and 6 dB down: once the
// canceller has had time to learn the path, little of the echo is left.
TEST_P(EchoCancellerTest, RemovesADelayedEchoOnceConverged) {
  const Call call = makeCall({.seconds = 12});
  auto canceller = GetParam().make();
  const auto out = cancel(*canceller, call.mic, call.far);
  EXPECT_GE(erle(call, out, 6, 12), 20.0) << "dB of echo removed after convergence";
}

// The user moves (or the sound goes to other speakers) mid-call: the same
// canceller learns the new path without being made anew.
TEST_P(EchoCancellerTest, FollowsAnEchoPathThatChanges) {
  const Call call = makeCall({.seconds = 22, .movedAt = 10});
  auto canceller = GetParam().make();
  const auto out = cancel(*canceller, call.mic, call.far);
  EXPECT_GE(erle(call, out, 16, 22), 15.0) << "dB of echo removed 6 s after the change";
}

// After the far end has talked (and the canceller has learnt the room), the
// user talks alone: the words come out at their level, in place (this also
// holds latency() to the truth: a wrong one leaves no correlation at all).
TEST_P(EchoCancellerTest, KeepsTheNearEndAloneInPlace) {
  const Call call = makeCall({.seconds = 14, .farUntil = 8, .nearFrom = 8.5});
  auto canceller = GetParam().make();
  const auto out = cancel(*canceller, call.mic, call.far);
  const NearEnd near = nearEnd(call, out, 9, 14);
  EXPECT_LE(std::abs(near.levelDb), 1.0);
  EXPECT_GE(near.correlation, 0.95);
}

#ifdef QELO_TEST_WEBRTC1
// The 1.x module runs only under Debian 13's C library, in a program of its
// own (audio/CMakeLists.txt); the rest of this file is for the default build.
INSTANTIATE_TEST_SUITE_P(Libraries, EchoCancellerTest,
                         ::testing::Values(Library{"webrtc1",
                                                   [] { return qelo::session::makeWebrtc1EchoCanceller(); }}),
                         [](const ::testing::TestParamInfo<Library>& info) { return info.param.name; });
#else
INSTANTIATE_TEST_SUITE_P(Libraries, EchoCancellerTest,
                         ::testing::Values(Library{"chosen", [] { return qelo::session::makeEchoCanceller(); }},
                                           Library{"webrtc", [] { return qelo::session::makeWebrtcEchoCanceller(); }}),
                         [](const ::testing::TestParamInfo<Library>& info) { return info.param.name; });

// Both talk once the canceller has converged: the user's words survive the
// residual echo suppression, and the filter comes out of it still cancelling.
TEST(ChosenEchoCanceller, KeepsTheUsersWordsInDoubleTalk) {
  const Call call = makeCall({.seconds = 20, .nearFrom = 8, .nearUntil = 15});
  auto canceller = qelo::session::makeEchoCanceller();
  const auto out = cancel(*canceller, call.mic, call.far);
  const NearEnd near = nearEnd(call, out, 8, 15);
  EXPECT_LE(std::abs(near.levelDb), 1.0);
  EXPECT_GE(near.correlation, 0.85);
  EXPECT_GE(erle(call, out, 16, 20), 20.0) << "dB of echo removed once the far end is alone again";
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// A headset: the far end plays, nothing of it reaches the microphone. The
// user's voice keeps its level and shape, and while only the far end talks
// the canceller adds nothing of it to the microphone's noise floor.
TEST(ChosenEchoCanceller, WithoutAnEchoPathLeavesMeAsItWas) {
  const Call call = makeCall({.seconds = 16, .nearFrom = 6, .echoPath = false, .noiseRms = 30});
  auto canceller = qelo::session::makeEchoCanceller();
  const auto out = cancel(*canceller, call.mic, call.far);
  const NearEnd near = nearEnd(call, out, 6, 16);
  EXPECT_LE(std::abs(near.levelDb), 0.5);
  EXPECT_GE(near.correlation, 0.95);
  EXPECT_LE(energy(out, at(1), at(6)), 2 * energy(call.mic, at(1), at(6)))
      << "far end added to an echo-free microphone";
}

// A Bluetooth-like 200 ms path and a filter too short to span it: placing
// `them` by the known delay (a little short of it) makes it cancellable.
TEST(ReferenceDelay, LetsAShortFilterCancelALateEcho) {
  const Call call = makeCall({.seconds = 12, .delayMs = 200});
  auto unplaced = qelo::session::makeSpeexEchoCanceller({.tailMs = 120});
  EXPECT_LT(erle(call, cancel(*unplaced, call.mic, call.far), 6, 12), 6.0) << "the echo is beyond the filter";
  auto placed = qelo::session::withReferenceDelay(qelo::session::makeSpeexEchoCanceller({.tailMs = 120}), at(0.19));
  EXPECT_GE(erle(call, cancel(*placed, call.mic, call.far), 6, 12), 15.0);
}

#endif

}  // namespace
