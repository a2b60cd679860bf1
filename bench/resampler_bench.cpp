// SPDX-License-Identifier: MIT
// Converting 48 kHz stereo float32 in 10 ms buffers to 16 kHz mono int16, as
// the tap delivers it: our Resampler against libsoxr driven directly. The
// "x_realtime" counter is seconds of audio converted per second of CPU time.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/session/resampler.h"

namespace {

using qelo::platform::AudioFormat;
using qelo::platform::PcmBuffer;
using qelo::platform::SampleType;

constexpr double kRate = 48000;
constexpr size_t kFrames = 480;   // 10 ms
constexpr size_t kBuffers = 100;  // one second, cycled
constexpr double kBufferSeconds = static_cast<double>(kFrames) / kRate;

// One second of a two-tone stereo signal, interleaved.
std::vector<float> stereoSignal() {
  std::vector<float> s(2 * kFrames * kBuffers);
  for (size_t i = 0; i < kFrames * kBuffers; ++i) {
    const double t = static_cast<double>(i) / kRate;
    s[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
    s[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1250 * t));
  }
  return s;
}

void setRate(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBufferSeconds, benchmark::Counter::kIsRate);
}

void BM_Resampler(benchmark::State& state) {
  const std::vector<float> signal = stereoSignal();
  std::vector<PcmBuffer> buffers(kBuffers);
  for (size_t b = 0; b < kBuffers; ++b) {
    buffers[b].format = AudioFormat{kRate, 2, SampleType::float32, true};
    buffers[b].frameLength = kFrames;
    buffers[b].planes = {std::as_bytes(std::span(signal).subspan(2 * kFrames * b, 2 * kFrames))};
  }
  qelo::session::Resampler resampler;
  size_t b = 0;
  for (auto _ : state) {
    auto out = resampler.convert(buffers[b]);
    benchmark::DoNotOptimize(out.data());
    b = (b + 1) % kBuffers;
  }
  setRate(state);
}
BENCHMARK(BM_Resampler);

soxr_t makeSoxr(unsigned channels) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  return soxr_create(kRate, 16000, channels, nullptr, &io, &quality, &runtime);
}

// The library alone on input that is already mono: no mixing, no allocation.
// The strictest reference for what our wrapping costs.
void BM_SoxrMonoAlone(benchmark::State& state) {
  const std::vector<float> stereo = stereoSignal();
  std::vector<float> mono(kFrames * kBuffers);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
  std::vector<int16_t> out(160 + 64);
  soxr_t soxr = makeSoxr(1);
  size_t b = 0;
  for (auto _ : state) {
    size_t done = 0;
    soxr_process(soxr, mono.data() + kFrames * b, kFrames, nullptr, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(done);
    b = (b + 1) % kBuffers;
  }
  soxr_delete(soxr);
  setRate(state);
}
BENCHMARK(BM_SoxrMonoAlone);

// The library alone on the stereo buffers as they come, keeping both channels.
void BM_SoxrStereoAlone(benchmark::State& state) {
  const std::vector<float> stereo = stereoSignal();
  std::vector<int16_t> out(2 * (160 + 64));
  soxr_t soxr = makeSoxr(2);
  size_t b = 0;
  for (auto _ : state) {
    size_t done = 0;
    soxr_process(soxr, stereo.data() + 2 * kFrames * b, kFrames, nullptr, out.data(), out.size() / 2, &done);
    benchmark::DoNotOptimize(done);
    b = (b + 1) % kBuffers;
  }
  soxr_delete(soxr);
  setRate(state);
}
BENCHMARK(BM_SoxrStereoAlone);

}  // namespace

BENCHMARK_MAIN();
