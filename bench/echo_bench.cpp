// SPDX-License-Identifier: MIT
// Offline echo cancellation benchmark: builds one call per echo path from two
// speech recordings (far end = `them`, near end = the user), runs every
// canceller over it block by block, as the session does, and prints one
// table per canceller. bench/echo.sh makes the recordings and runs this.
//
//   echo_bench FAR.raw NEAR.raw [CANCELLER...]
//
// FAR.raw and NEAR.raw: 16 kHz mono s16le speech, at least 30 s and 16 s.
//
// The call's timeline, the same for every row:
//   A  0-10 s   far end alone       ERLE 0-2 s, 2-4 s, and 5-10 s (converged)
//   B 10-16 s   near end alone      level change and correlation
//   C 16-26 s   both talk           level change and correlation
//   D 26-36 s   far end alone       ERLE 28-36 s; in the path-change rows the
//                                   echo path changes at 26 s
// ERLE = energy of the echo in `me` over the energy of what the canceller
// left beyond the clean near end (speech and noise without echo). Near-end
// figures compare the output with that clean near end; in double talk the
// output still holds residual echo, which counts against it. The headset
// row has no echo path: its figure is the change to `me` over the whole call
// relative to `me`'s energy.
//
// The summary at the end has one line per canceller, medians over the rows:
// ERLE converged (5-10 s) in the linear rooms per device latency and in the
// worst linear row, with the clipping loudspeaker, 2-10 s after the path
// changed (28-36 s), ERLE in the first two seconds and the two after, the
// near end alone and in double talk, the headset rows (without and with
// background noise), CPU seconds per hour of audio, ERLE late in the call
// (28-36 s, after double talk) in the linear rooms, and the CPU time it took
// to create the canceller.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/session/echo_canceller.h"
#include "audio/session/speex_echo_canceller.h"
// The two generations of the audio-processing module export the same C++
// symbols, so a program links one of them only: echo_bench_webrtc1 has 1.x
// and nothing else of it.
#ifdef QELO_BENCH_WEBRTC1
#include "audio/session/webrtc1_echo_canceller.h"
#else
#include "audio/session/webrtc_echo_canceller.h"
#endif

namespace {

using qelo::session::EchoCanceller;

constexpr int kRate = 16000;
constexpr size_t kBlock = EchoCanceller::kBlock;
constexpr double kCallSeconds = 36;

size_t at(double seconds) { return static_cast<size_t>(seconds * kRate); }

using Signal = std::vector<double>;

Signal readRaw(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Signal s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    s[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))) / 32768.0;
  }
  return s;
}

double energy(const Signal& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

// RMS over the 10 ms blocks that carry speech (within 40 dB of the loudest).
double activeRms(const Signal& x) {
  std::vector<double> blocks;
  for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) blocks.push_back(energy(x, b, b + kBlock) / kBlock);
  const double loudest = *std::max_element(blocks.begin(), blocks.end());
  double sum = 0;
  size_t n = 0;
  for (double e : blocks) {
    if (e > loudest * 1e-4) {
      sum += e;
      ++n;
    }
  }
  return std::sqrt(sum / static_cast<double>(n));
}

double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-12)); }

// A room: the direct path `delayMs` after the timeline position, then a
// diffuse tail of exponentially decaying noise that carries as much energy as
// the direct path and falls 60 dB in rt60 seconds; scaled to `gainDb`.
Signal room(double delayMs, double rt60, double gainDb, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const size_t delay = at(delayMs / 1000);
  const size_t gap = at(0.002);  // the first reflections come a little after the direct sound
  const size_t tail = at(rt60);
  Signal h(delay + gap + tail, 0.0);
  h[delay] = 1.0;
  const double decay = std::log(1000.0) / (rt60 * kRate);
  double tailEnergy = 0;
  for (size_t k = 0; k < tail; ++k) {
    h[delay + gap + k] = gauss(rng) * std::exp(-decay * static_cast<double>(k));
    tailEnergy += h[delay + gap + k] * h[delay + gap + k];
  }
  for (size_t k = 0; k < tail; ++k) h[delay + gap + k] /= std::sqrt(tailEnergy);
  const double scale = std::pow(10.0, gainDb / 20) / std::sqrt(2.0);
  for (double& v : h) v *= scale;
  return h;
}

// Direct convolution; the far signal is the same for every row, so each
// impulse response is convolved once (see EchoCache).
Signal convolve(const Signal& x, const Signal& h) {
  Signal y(x.size(), 0.0);
  for (size_t k = 0; k < h.size(); ++k) {
    const double c = h[k];
    if (c == 0.0) continue;
    double* out = y.data() + k;
    const double* in = x.data();
    const size_t n = x.size() > k ? x.size() - k : 0;
    for (size_t i = 0; i < n; ++i) out[i] += c * in[i];
  }
  return y;
}

// A small loudspeaker: nothing below ~200 Hz (second-order high-pass).
Signal loudspeaker(const Signal& x) {
  const double f = 200.0 / kRate;
  const double q = std::numbers::sqrt2 / 2;
  const double w = 2 * std::numbers::pi * f;
  const double alpha = std::sin(w) / (2 * q);
  const double a0 = 1 + alpha;
  const double b0 = (1 + std::cos(w)) / 2 / a0, b1 = -(1 + std::cos(w)) / a0, b2 = b0;
  const double a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
  Signal y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = y[i];
  }
  return y;
}

// An overdriven loudspeaker: hard clipping at a quarter of the peak, with
// the level brought back so that the echo stays as loud as in a linear row.
Signal clipped(const Signal& x) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  Signal y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = std::clamp(x[i], -peak / 4, peak / 4);
  const double g = std::sqrt(energy(x, 0, x.size()) / energy(y, 0, y.size()));
  for (double& v : y) v *= g;
  return y;
}

// Background noise: pink-ish (white through a one-pole low-pass) with a hum.
Signal backgroundNoise(size_t n, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Signal y(n);
  double lp = 0;
  for (size_t i = 0; i < n; ++i) {
    lp = 0.95 * lp + 0.05 * gauss(rng);
    y[i] = lp + 0.3 * gauss(rng) * 0.1 + 0.05 * std::sin(2 * std::numbers::pi * 100.0 * static_cast<double>(i) / kRate);
  }
  const double g = rms / std::sqrt(energy(y, 0, n) / static_cast<double>(n));
  for (double& v : y) v *= g;
  return y;
}

struct Row {
  std::string name;
  std::string group;  // "linear", "clip", "change", "noise", "headset"
  double latencyMs = 0;
  double rt60 = 0.4;
  double echoDb = -6;
  bool clip = false;
  bool change = false;
  bool noise = false;
  bool headset = false;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (double rt : {0.15, 0.4, 0.8}) {
    for (double echo : {0.0, -6.0, -15.0}) {
      for (double lat : {0.0, 40.0, 150.0, 250.0}) {
        char name[64];
        std::snprintf(name, sizeof name, "rt%.2f %+3.0fdB %3.0fms", rt, echo, lat);
        out.push_back({.name = name, .group = "linear", .latencyMs = lat, .rt60 = rt, .echoDb = echo});
      }
    }
  }
  for (double lat : {0.0, 150.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "clip rt0.40 -6dB %3.0fms", lat);
    out.push_back({.name = name, .group = "clip", .latencyMs = lat, .clip = true});
  }
  for (double lat : {40.0, 150.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "change rt0.40 -6dB %3.0fms", lat);
    out.push_back({.name = name, .group = "change", .latencyMs = lat, .change = true});
  }
  out.push_back({.name = "noise rt0.40 -6dB  40ms", .group = "noise", .latencyMs = 40, .noise = true});
  out.push_back({.name = "headset", .group = "headset", .headset = true});
  out.push_back({.name = "headset noise", .group = "headset", .noise = true, .headset = true});
  return out;
}

// The call's two sources, levelled and placed on the timeline.
struct Sources {
  Signal far;         // what the call app plays (`them`)
  Signal nearSpeech;  // the user at the microphone
  Signal noise;       // the room's background at the microphone
};

Sources makeSources(const Signal& farSpeech, const Signal& nearSpeech) {
  const size_t n = at(kCallSeconds);
  Sources s{Signal(n, 0.0), Signal(n, 0.0), backgroundNoise(n, 1.0, 99)};
  const double farGain = 0.1 / activeRms(farSpeech);     // -20 dBFS while talking
  const double nearGain = 0.05 / activeRms(nearSpeech);  // -26 dBFS while talking
  size_t cursor = 0;
  for (auto [from, to] : {std::pair{0.0, 10.0}, {16.0, 26.0}, {26.0, 36.0}}) {
    for (size_t i = at(from); i < at(to) && cursor < farSpeech.size(); ++i) s.far[i] = farGain * farSpeech[cursor++];
  }
  cursor = 0;
  for (size_t i = at(10); i < at(26) && cursor < nearSpeech.size(); ++i)
    s.nearSpeech[i] = nearGain * nearSpeech[cursor++];
  // Noise 20 dB below the user's speech.
  for (double& v : s.noise) v *= 0.05 / 10;
  return s;
}

// Echoes of the far end: each (room, non-linearity) is convolved once; a row
// delays and scales it.
class EchoCache {
 public:
  explicit EchoCache(const Signal& far) : speaker_(loudspeaker(far)), clippedSpeaker_(loudspeaker(clipped(far))) {}
  Signal echo(double latencyMs, double rt60, unsigned seed, bool clip, double gainDb) {
    const auto key = std::make_tuple(rt60, seed, clip);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      it = cache_.emplace(key, convolve(clip ? clippedSpeaker_ : speaker_, room(0, rt60, 0, seed))).first;
    }
    const Signal& base = it->second;
    const size_t delay = at(latencyMs / 1000);
    const double g = std::pow(10.0, gainDb / 20);
    Signal y(base.size(), 0.0);
    for (size_t i = delay; i < y.size(); ++i) y[i] = g * base[i - delay];
    return y;
  }

 private:
  Signal speaker_;
  Signal clippedSpeaker_;
  std::map<std::tuple<double, unsigned, bool>, Signal> cache_;
};

struct Call {
  Signal echo;       // the far end as the microphone hears it
  Signal cleanNear;  // the microphone without the echo
};

Call makeCall(const Row& row, const Sources& src, EchoCache& cache) {
  const size_t n = src.far.size();
  Call call{Signal(n, 0.0), src.nearSpeech};
  if (row.noise) {
    for (size_t i = 0; i < n; ++i) call.cleanNear[i] += src.noise[i];
  }
  if (row.headset) return call;
  call.echo = cache.echo(row.latencyMs, row.rt60, 7, row.clip, row.echoDb);
  if (row.change) {
    // The user moves: a new room response, 4 ms later and 3 dB louder.
    const Signal second = cache.echo(row.latencyMs + 4, row.rt60, 8, row.clip, row.echoDb + 3);
    std::copy(second.begin() + static_cast<std::ptrdiff_t>(at(26)), second.end(),
              call.echo.begin() + static_cast<std::ptrdiff_t>(at(26)));
  }
  return call;
}

std::vector<int16_t> pcm(const Signal& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp(std::lround(x[i] * 32768.0), -32768L, 32767L));
  }
  return out;
}

struct Result {
  double erle02 = NAN, erle24 = NAN, erleConv = NAN, erleLate = NAN;
  double levelB = NAN, corrB = NAN, levelC = NAN, corrC = NAN;
  double change = NAN;  // headset rows
  int lagB = 0;         // where the output best matches the clean near end, samples
  double cpuSeconds = 0;
  double makeSeconds = 0;  // creating the canceller, included in cpuSeconds
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double correlation(const Signal& a, const Signal& b, size_t from, size_t to, long lag = 0) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to; ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || static_cast<size_t>(j) >= a.size()) continue;
    ab += a[static_cast<size_t>(j)] * b[i];
    aa += a[static_cast<size_t>(j)] * a[static_cast<size_t>(j)];
    bb += b[i] * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

Result run(const std::function<std::unique_ptr<EchoCanceller>(double)>& make, const Row& row, const Sources& src,
           const Call& call) {
  const size_t n = src.far.size();
  Signal micD(n);
  for (size_t i = 0; i < n; ++i) micD[i] = call.cleanNear[i] + call.echo[i];
  auto mic = pcm(micD);
  const auto far = pcm(src.far);

  Result r;
  const double cpu0 = cpuNow();
  auto canceller = make(row.latencyMs);
  r.makeSeconds = cpuNow() - cpu0;
  for (size_t b = 0; b + kBlock <= n; b += kBlock) {
    canceller->process(std::span(mic).subspan(b, kBlock), std::span(far).subspan(b, kBlock));
  }
  r.cpuSeconds = cpuNow() - cpu0;

  // Sample i of `out` belongs to timeline position i.
  const size_t lag = canceller->latency();
  Signal out(n, 0.0);
  for (size_t i = 0; i + lag < n; ++i) out[i] = mic[i + lag] / 32768.0;
  const Signal micIn(micD);

  auto erle = [&](double from, double to) {
    double residual = 0;
    for (size_t i = at(from); i < at(to); ++i) {
      const double d = out[i] - call.cleanNear[i];
      residual += d * d;
    }
    return db(energy(call.echo, at(from), at(to)) / std::max(residual, 1e-12));
  };
  auto near = [&](double from, double to, double& level, double& corr) {
    level = db(energy(out, at(from), at(to)) / energy(call.cleanNear, at(from), at(to)));
    corr = correlation(out, call.cleanNear, at(from), at(to));
  };
  if (!row.headset) {
    r.erle02 = erle(0, 2);
    r.erle24 = erle(2, 4);
    r.erleConv = erle(5, 10);
    r.erleLate = erle(28, 36);
  } else {
    double change = 0;
    for (size_t i = 0; i < n; ++i) change += (out[i] - micIn[i]) * (out[i] - micIn[i]);
    r.change = db(change / energy(micIn, 0, n));
  }
  near(10.5, 16, r.levelB, r.corrB);
  near(16, 26, r.levelC, r.corrC);
  // A check on latency(): the lag, in samples, at which the output matches
  // the clean near end best; 0 when latency() tells the truth.
  double best = -2;
  for (long l = -480; l <= 480; ++l) {
    const double c = correlation(out, call.cleanNear, at(10.5), at(13), l);
    if (c > best) {
      best = c;
      r.lagB = static_cast<int>(l);
    }
  }
  return r;
}

// Made anew for every row; given the row's device latency, which only the
// "placed" cancellers use: they stand for a session that delays `them` by
// the latencies the sound server reports, taken as 10 ms short of the truth.
struct Canceller {
  std::string name;
  std::function<std::unique_ptr<EchoCanceller>(double latencyMs)> make;
};

std::unique_ptr<EchoCanceller> placed(std::unique_ptr<EchoCanceller> inner, double latencyMs) {
  const double reported = std::max(0.0, latencyMs - 10);
  return qelo::session::withReferenceDelay(std::move(inner), at(reported / 1000));
}

std::vector<Canceller> cancellers() {
  using namespace qelo::session;
#ifdef QELO_BENCH_WEBRTC1
  return {
      {"webrtc1", [](double) { return makeWebrtc1EchoCanceller(); }},
      {"webrtc1-placed", [](double l) { return placed(makeWebrtc1EchoCanceller(), l); }},
  };
#else
  return {
      {"chosen", [](double) { return makeEchoCanceller(); }},
      {"speex-300", [](double) { return makeSpeexEchoCanceller({.tailMs = 300}); }},
      {"speex-400", [](double) { return makeSpeexEchoCanceller({.tailMs = 400}); }},
      {"speex-1000", [](double) { return makeSpeexEchoCanceller({.tailMs = 1000}); }},
      {"speex-500-strong",
       [](double) {
         return makeSpeexEchoCanceller({.tailMs = 500, .echoSuppressDb = -60, .echoSuppressActiveDb = -30});
       }},
      {"speex-640-strong",
       [](double) {
         return makeSpeexEchoCanceller({.tailMs = 640, .echoSuppressDb = -60, .echoSuppressActiveDb = -30});
       }},
      {"speex-250-placed", [](double l) { return placed(makeSpeexEchoCanceller({.tailMs = 250}), l); }},
      {"speex-500-placed", [](double l) { return placed(makeSpeexEchoCanceller({.tailMs = 500}), l); }},
      {"webrtc-placed", [](double l) { return placed(makeWebrtcEchoCanceller({}), l); }},
      {"speex-500-linear",
       [](double) { return makeSpeexEchoCanceller({.tailMs = 500, .residualSuppression = false}); }},
      {"webrtc", [](double) { return makeWebrtcEchoCanceller({}); }},
      {"webrtc-nodelayagnostic", [](double) { return makeWebrtcEchoCanceller({.delayAgnostic = false}); }},
      {"webrtc-shortfilter", [](double) { return makeWebrtcEchoCanceller({.extendedFilter = false}); }},
      {"webrtc-low", [](double) { return makeWebrtcEchoCanceller({.suppressionLevel = 0}); }},
      {"webrtc-high", [](double) { return makeWebrtcEchoCanceller({.suppressionLevel = 2}); }},
  };
#endif
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string cell(double v, const char* fmt = "%7.1f") {
  if (std::isnan(v)) return "      -";
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: echo_bench FAR.raw NEAR.raw [CANCELLER...]\n");
    return 2;
  }
  const Signal farSpeech = readRaw(argv[1]);
  const Signal nearSpeech = readRaw(argv[2]);
  if (farSpeech.size() < at(30) || nearSpeech.size() < at(16)) {
    std::fprintf(stderr, "echo_bench: need at least 30 s of far-end and 16 s of near-end speech\n");
    return 2;
  }
  std::vector<std::string> wanted(argv + 3, argv + argc);
  const Sources src = makeSources(farSpeech, nearSpeech);
  EchoCache cache(src.far);
  const auto table = rows();
  std::vector<Call> calls;
  for (const Row& row : table) calls.push_back(makeCall(row, src, cache));

  std::vector<std::string> summary;
  for (const Canceller& c : cancellers()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    std::printf("\n== %s ==\n", c.name.c_str());
    std::printf("%-26s %7s %7s %7s %7s | %7s %6s | %7s %6s | %7s | %5s | %6s\n", "row", "ERLE0-2", "ERLE2-4", "ERLEcnv",
                "ERLElat", "lvlB", "corrB", "lvlC", "corrC", "change", "lag", "cpu x");
    std::vector<Result> results;
    double cpu = 0;
    for (size_t i = 0; i < table.size(); ++i) {
      const Result r = run(c.make, table[i], src, calls[i]);
      results.push_back(r);
      cpu += r.cpuSeconds;
      std::printf("%-26s %s %s %s %s | %s %s | %s %s | %s | %5d | %6.0f\n", table[i].name.c_str(),
                  cell(r.erle02).c_str(), cell(r.erle24).c_str(), cell(r.erleConv).c_str(), cell(r.erleLate).c_str(),
                  cell(r.levelB, "%7.2f").c_str(), cell(r.corrB, "%6.3f").c_str(), cell(r.levelC, "%7.2f").c_str(),
                  cell(r.corrC, "%6.3f").c_str(), cell(r.change).c_str(), r.lagB, kCallSeconds / r.cpuSeconds);
      std::fflush(stdout);
    }
    auto pick = [&](auto pred, double Result::*field) {
      std::vector<double> v;
      for (size_t i = 0; i < table.size(); ++i) {
        if (pred(table[i])) v.push_back(results[i].*field);
      }
      return v;
    };
    auto linearAt = [](double lat) {
      return [lat](const Row& r) { return r.group == "linear" && r.latencyMs == lat; };
    };
    auto isLinear = [](const Row& r) { return r.group == "linear"; };
    auto withEcho = [](const Row& r) { return !r.headset; };
    const auto linearConv = pick(isLinear, &Result::erleConv);
    const double audio = kCallSeconds * static_cast<double>(table.size());
    char line[400];
    std::snprintf(line, sizeof line,
                  "%-24s %5.1f %5.1f %5.1f %5.1f | %5.1f | %5.1f | %5.1f | %5.1f %5.1f | %+5.2f %5.3f | %+5.2f %5.3f | "
                  "%6.1f %6.1f | %5.1f | %5.1f | %5.2f",
                  c.name.c_str(), median(pick(linearAt(0), &Result::erleConv)),
                  median(pick(linearAt(40), &Result::erleConv)), median(pick(linearAt(150), &Result::erleConv)),
                  median(pick(linearAt(250), &Result::erleConv)),
                  *std::min_element(linearConv.begin(), linearConv.end()),
                  median(pick([](const Row& r) { return r.clip; }, &Result::erleConv)),
                  median(pick([](const Row& r) { return r.change; }, &Result::erleLate)),
                  median(pick(isLinear, &Result::erle02)), median(pick(isLinear, &Result::erle24)),
                  median(pick(withEcho, &Result::levelB)), median(pick(withEcho, &Result::corrB)),
                  median(pick(withEcho, &Result::levelC)), median(pick(withEcho, &Result::corrC)),
                  results[table.size() - 2].change, results[table.size() - 1].change, cpu / audio * 3600,
                  median(pick(isLinear, &Result::erleLate)), median(pick(withEcho, &Result::makeSeconds)) * 1000);
    summary.push_back(line);
  }
  // One line per canceller: medians over the rows, against the goals.
  std::printf("\n== summary: medians over rows ==\n");
  std::printf("%-24s %-23s | %5s | %5s | %5s | %-11s | %-12s | %-12s | %-13s | %5s | %5s | %5s\n", "",
              "ERLE conv, linear", "worst", "clip", "moved", "ERLE linear", "near alone", "double talk", "headset",
              "CPU", "late", "make");
  std::printf("%-24s %5s %5s %5s %5s | %5s | %5s | %5s | %5s %5s | %5s %5s | %5s %5s | %6s %6s | %5s | %5s | %5s\n",
              "canceller", "0ms", "40ms", "150ms", "250ms", "linr", "conv", "+2s", "0-2s", "2-4s", "dB", "corr", "dB",
              "corr", "quiet", "noise", "s/h", "linr", "ms");
  std::printf("%-24s %5s %5s %5s %5s | %5s | %5s | %5s | %5s %5s | %5s %5s | %5s %5s | %6s %6s | %5s\n", "goal", ">=30",
              ">=30", ">=30", ">=30", ">=20", ">=15", ">=15", "", "~cnv", "+-1", ">=.95", "", ">=.85", "<-30", "<-30",
              "");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return 0;
}
