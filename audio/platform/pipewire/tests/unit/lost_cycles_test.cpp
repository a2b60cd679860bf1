// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/lost_cycles.h"

#include <vector>

#include <gtest/gtest.h>

namespace qelo::platform::pipewire {
namespace {

// One process call as LostCycles sees it, in a 48 kHz graph and a 48 kHz
// stream (1 ms = 48 frames = 48 ticks).
struct Call {
  int64_t nowMs;
  uint64_t ticks;
  uint32_t newest;     // frames of the call's own buffer
  uint64_t older = 0;  // frames of buffers that queued up before it
  bool idleBefore = false;
  spa_fraction rate{1, 48000};
};

TEST(LostCycles, CountsWhatTheGraphRanWithoutUs) {
  constexpr uint64_t T = 48'000'000;  // the driver's position at the first call
  constexpr uint64_t L = 60 * 3600 * 48'000ull;
  const struct {
    const char* what;
    std::vector<Call> calls;
    uint64_t lostNs;
  } cases[] = {
      {"cycles in a row", {{0, T, 1024}, {21, T + 1024, 1024}, {43, T + 2048, 1024}}, 0},
      {"a cycle missed", {{0, T, 1024}, {43, T + 2048, 1024}}, 21'333'333},
      {"a cycle whose buffer queued up", {{0, T, 1024}, {43, T + 2048, 1024, 1024}}, 0},
      {"a gap within 4 ms", {{0, T, 1024}, {24, T + 1024 + 144, 1024}}, 0},
      {"a gap past 4 ms", {{0, T, 1024}, {26, T + 1024 + 240, 1024}}, 5'000'000},
      // The driver's position moves on while no cycle runs at all.
      {"a new quantum", {{0, T, 256}, {90, T + 256 + 4080, 2048}}, 0},
      {"a new graph rate", {{0, T, 1024}, {43, T + 2048, 1024, 0, false, {1, 44100}}}, 0},
      // Its position since boot, far more than the time that passed.
      {"a move to another driver", {{0, T, 1024}, {21, 7 * 3600 * 48000ull, 1024}}, 0},
      {"a pause in between", {{0, T, 1024}, {500, T + 24'000, 1024, 0, true}}, 0},
      {"cycles missed after a pause",
       {{0, T, 1024}, {500, T + 24'000, 1024, 0, true}, {543, T + 24'000 + 2048, 1024}},
       21'333'333},
      {"a report without a rate", {{0, T, 1024}, {43, T + 2048, 1024, 0, false, {0, 0}}}, 0},
      // Past 2^63 ns of position: a driver that has run for 60 hours.
      {"a cycle missed far into a driver's run", {{0, L, 1024}, {43, L + 2048, 1024}}, 21'333'333},
  };
  for (const auto& c : cases) {
    LostCycles lost;
    uint64_t total = 0;
    for (const Call& call : c.calls) {
      if (call.idleBefore) lost.restart();
      pw_time t{};
      t.now = call.nowMs * 1'000'000;
      t.rate = call.rate;
      t.ticks = call.ticks;
      total += lost.count(t, call.older, call.newest, 48000);
    }
    EXPECT_EQ(total, c.lostNs) << c.what;
  }
}

}  // namespace
}  // namespace qelo::platform::pipewire
