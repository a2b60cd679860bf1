// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/stream_time.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qelo::platform::pipewire {
namespace {

constexpr spa_fraction k48k{1, 48000};
constexpr int64_t kNow = 10'000'000'000;

pw_time report(int64_t now, spa_fraction rate, int64_t delay) {
  pw_time t{};
  t.now = now;
  t.rate = rate;
  t.delay = delay;
  return t;
}

TEST(StreamTime, StampsABufferByGenerationDelayAndQueue) {
  const auto v0 = LibraryGeneration::v0_3;
  const auto v1 = LibraryGeneration::v1;
  const struct {
    const char* what;
    pw_time time;
    StampContext context;
    Stamp expected;
  } cases[] = {
      {"a stream's first buffer continues nothing",
       report(kNow, k48k, 0),
       {48000, v1, 0, 0, {}},
       {10'000'000'000, true}},
      {"the graph's delay comes off",
       report(kNow, k48k, 480),
       {48000, v1, 0, 0, 9'990'000'000},
       {9'990'000'000, false}},
      // 16 frames held in the converter of a 16 kHz stream: 1 ms from 1.0 on,
      // 16 graph ticks (333 us) before.
      {"1.x counts the converter at the stream's rate",
       report(kNow, k48k, 480),
       {16000, v1, 16, 0, {}},
       {9'989'000'000, true}},
      {"0.3 counts the converter at the graph's rate",
       report(kNow, k48k, 480),
       {16000, v0, 16, 0, {}},
       {9'989'666'667, true}},
      {"a buffer queued before the cycle's own lies before it",
       report(kNow, k48k, 0),
       {48000, v1, 0, 1024, {}},
       {9'978'666'667, true}},
      // What the stamps may stray by: a frame of the stream, a tick of the
      // graph (20833 ns each at 48 kHz) and 10 us of clock slack.
      {"a stamp within the slack continues", report(kNow, k48k, 0), {48000, v1, 0, 0, kNow - 51'666}, {kNow, false}},
      {"a stamp early by more moved", report(kNow, k48k, 0), {48000, v1, 0, 0, kNow - 51'667}, {kNow, true}},
      {"a stamp late by more moved", report(kNow, k48k, 0), {48000, v1, 0, 0, kNow + 51'667}, {kNow, true}},
      // Without a graph rate the delay and a 0.3 converter count cannot be
      // read, and the slack has no graph tick.
      {"a report without a rate",
       report(kNow, {0, 0}, 480),
       {48000, v0, 16, 480, kNow - 10'000'000 - 30'833},
       {9'990'000'000, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(stampBuffer(c.time, c.context), c.expected) << c.what;
}

// Cycles of a 16 kHz stream in a 48 kHz graph, 20 ms each: in the first, a
// buffer that queued up while the stream started and the cycle's own, short
// by the 29 frames its converter kept back; in each after, a whole cycle's
// 320 frames. The second cycle continues the first only when the converter's
// count is read in the unit of the library that reported it (29 frames from
// 1.0 on, 87 graph ticks before).
TEST(StreamTime, ConsecutiveCyclesContinueEachOther) {
  constexpr uint32_t kRate = 16000;
  constexpr int64_t kCycleNs = 20'000'000;
  const struct {
    LibraryGeneration generation;
    uint64_t buffered;  // pw_time.buffered for 29 frames held
    bool continues;
  } cases[] = {
      {LibraryGeneration::v1, 29, true},
      {LibraryGeneration::v0_3, 87, true},
      {LibraryGeneration::v1, 87, false},
      {LibraryGeneration::v0_3, 29, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffered " << c.buffered);
    std::optional<uint64_t> end;
    uint64_t held = 0;
    std::vector<Stamp> stamps;
    for (int cycle = 0; cycle < 4; ++cycle) {
      const pw_time t = report(kNow + cycle * kCycleNs, k48k, 256);
      const std::vector<uint32_t> buffers = cycle == 0 ? std::vector<uint32_t>{320, 291} : std::vector<uint32_t>{320};
      uint64_t before = 0;
      for (size_t i = 0; i + 1 < buffers.size(); ++i) before += buffers[i];
      for (const uint32_t frames : buffers) {
        const Stamp s = stampBuffer(t, {kRate, c.generation, held, before, end});
        stamps.push_back(s);
        end = s.hostTime + framesToNs(frames, kRate);
        before -= std::min<uint64_t>(before, frames);
      }
      held = c.buffered;
    }
    ASSERT_EQ(stamps.size(), 5u);
    EXPECT_TRUE(stamps[0].timelineMoved);
    EXPECT_FALSE(stamps[1].timelineMoved);  // the queued buffer and the cycle's own
    EXPECT_EQ(stamps[1].hostTime - stamps[0].hostTime, uint64_t(kCycleNs));
    // The count goes from none to 29 frames between the first two cycles,
    // and stays there after.
    EXPECT_EQ(stamps[2].timelineMoved, !c.continues);
    EXPECT_FALSE(stamps[3].timelineMoved);
    EXPECT_FALSE(stamps[4].timelineMoved);
  }
}

TEST(StreamTime, ConvertsFramesAndTicks) {
  EXPECT_EQ(framesToNs(48000, 48000), 1'000'000'000u);
  EXPECT_EQ(framesToNs(1, 48000), 20'833u);
  EXPECT_EQ(framesToNs(5, 0), 0u);
  EXPECT_EQ(ticksToNs(480, k48k), 10'000'000);
  EXPECT_EQ(ticksToNs(-1, k48k), -20'833);
  EXPECT_EQ(ticksToNs(3, {2, 3}), 2'000'000'000);
  EXPECT_EQ(ticksToNs(480, {1, 0}), 0);
  // 60 hours of a driver's position at 48 kHz, and 200 hours of frames.
  EXPECT_EQ(ticksToNs(60 * 3600 * 48'000ll + 1, k48k), 216'000'000'020'833);
  EXPECT_EQ(framesToNs(200 * 3600 * 48'000ull + 1, 48000), 720'000'000'020'833u);
}

}  // namespace
}  // namespace qelo::platform::pipewire
