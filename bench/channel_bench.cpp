// SPDX-License-Identifier: MIT
// One second of audio through a Channel: placed as converted buffers arrive
// and written out by mixer ticks, frames going to /dev/null. Time per
// iteration = cost per second of audio per channel.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "audio/session/channel.h"

namespace {

// Frames are written to descriptor 1; send them nowhere while measuring.
class StdoutToNull {
 public:
  StdoutToNull() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::vector<int16_t> speechLike(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 7919) % 2001 - 1000);
  return s;
}

// As in a session: 10 ms buffers with jittering stamps, a tick every 0.1 s
// writing the stretch that is 0.25 s old. The argument: how many ppm the
// device runs fast against the host clock (the channel then drops a sample
// now and then to keep the stream where its stamps say).
void BM_ChannelSecondInTicks(benchmark::State& state) {
  const std::vector<int16_t> buffer = speechLike(160);
  const int64_t ppm = state.range(0);
  auto host = [ppm](int64_t samples) { return samples * (1'000'000 - ppm) / 1'000'000; };
  StdoutToNull quiet;
  qelo::session::Channel channel(1);
  int64_t placed = 0;
  for (auto _ : state) {
    for (int tick = 0; tick < 10; ++tick) {
      for (int b = 0; b < 10; ++b) {
        channel.put(buffer, host(placed) + (b % 3) - 1);
        placed += 160;
      }
      channel.flush(host(placed) - 4000);
    }
  }
}
BENCHMARK(BM_ChannelSecondInTicks)->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);

// One put and one flush of a whole second.
void BM_ChannelSecondAtOnce(benchmark::State& state) {
  const std::vector<int16_t> second = speechLike(16000);
  StdoutToNull quiet;
  qelo::session::Channel channel(2);
  int64_t placed = 0;
  for (auto _ : state) {
    channel.put(second, placed);
    placed += 16000;
    channel.flush(placed);
  }
}
BENCHMARK(BM_ChannelSecondAtOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
