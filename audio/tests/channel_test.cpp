// SPDX-License-Identifier: MIT
#include "audio/session/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/tests/support/capture.h"
#include "audio/tests/support/frames.h"

using qelo::session::Channel;
using qelo::session::kStreamRules;
using qelo::session::Place;
using qelo::session::streamWentQuiet;
using qelo::testing::captureFd;

namespace {

using Samples = std::vector<int16_t>;

struct AudioFrame {
  uint8_t kind = 0;
  Samples samples;
  bool operator==(const AudioFrame&) const = default;
};

// Splits a stream into frames with little-endian int16 payloads; absent when
// it is not a whole number of well-formed frames.
std::optional<std::vector<AudioFrame>> parseAudioFrames(const std::string& bytes) {
  std::vector<AudioFrame> frames;
  try {
    for (const auto& f : qelo::testing::parseFrames(bytes)) frames.push_back({f.kind, f.samples()});
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return frames;
}

// n distinct values starting at first, so a misplaced sample shows.
Samples ramp(int first, int n) {
  Samples s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<int16_t>(first + i));
  return s;
}
Samples zeros(int n) { return Samples(static_cast<size_t>(n), 0); }
Samples cat(std::initializer_list<Samples> parts) {
  Samples all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Op {
  enum { put, putMoved, flush, endStream } what;
  Samples samples;   // a put's buffer, an end's tail
  int64_t position;  // `at` of a put, upTo of a flush
};
Op put(Samples s, int64_t at) { return {Op::put, std::move(s), at}; }
// A buffer whose source says that its timeline moved before it.
Op putMoved(Samples s, int64_t at) { return {Op::putMoved, std::move(s), at}; }
Op flush(int64_t upTo) { return {Op::flush, {}, upTo}; }
Op endStream(Samples tail) { return {Op::endStream, std::move(tail), 0}; }

struct Case {
  std::string name;
  std::vector<Op> ops;
  std::vector<Samples> frames;  // payloads, in order
  bool heardSound;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t kKind = 2;

// The resynchronisation distance at 16 kHz: 0.2 s.
constexpr int64_t R = 3200;

std::vector<Case> cases() {
  return {
      {"FirstBufferGoesToItsStamp",
       {put(ramp(100, 4), 10), flush(16)},
       {cat({zeros(10), ramp(100, 4), zeros(2)})},
       true},
      // A stamp later than the stream's count by more than jitter: audio was
      // lost before this buffer, which goes where it was captured at once.
      {"StampAheadIsAGapFilledWithSilenceAtOnce",
       {put(ramp(100, 4), 10), put(ramp(200, 3), 14 + 33), flush(14 + 33 + 3)},
       {cat({zeros(10), ramp(100, 4), zeros(33), ramp(200, 3)})},
       true},
      {"StampJitterAheadMovesNothing",
       {put(ramp(100, 4), 10), put(ramp(200, 3), 14 + 4), flush(20)},
       {cat({zeros(10), ramp(100, 4), ramp(200, 3), zeros(3)})},
       true},
      {"StampAResyncAheadIsAGapToo",
       {put(ramp(100, 4), 10), put(ramp(200, 3), 14 + R), flush(14 + R + 3)},
       {cat({zeros(10), ramp(100, 4), zeros(R), ramp(200, 3)})},
       true},
      {"ContinuesWhenStampIsResyncBehind",
       {put(ramp(100, 4), 10), put(ramp(200, 3), 14 - R), flush(20)},
       {cat({zeros(10), ramp(100, 4), ramp(200, 3), zeros(3)})},
       true},
      {"ResyncsWhenStampIsOnePastResyncAhead",
       {put(ramp(100, 4), 10), put(ramp(200, 3), 14 + R + 1), flush(14 + R + 1 + 3)},
       {cat({zeros(10), ramp(100, 4), zeros(R + 1), ramp(200, 3)})},
       true},
      // One early stamp is an odd stamp: the buffer continues the stream. The
      // next one early by the same amount is a stream that stepped back, placed
      // anew by its stamp at once, and the rest follow it.
      {"EarlyStampsThatStayAwayPlaceTheStreamAnewOnTheSecond",
       {put(ramp(100, 404), 0), put(ramp(200, 2), 4), put(ramp(300, 2), 6), put(ramp(400, 2), 8), put(ramp(500, 2), 10),
        flush(412)},
       {cat({ramp(100, 6), ramp(300, 2), ramp(400, 2), ramp(500, 2), ramp(112, 392), ramp(200, 2), zeros(6)})},
       true},
      // Off by a few milliseconds, then by a different amount: two odd stamps
      // that agree on nothing; the stream goes on where it was.
      {"StampsOffByDifferentAmountsMoveNothing",
       {put(ramp(100, 100), 0), put(ramp(200, 2), 100 - 40), put(ramp(300, 2), 102 + 20), put(ramp(400, 2), 104),
        flush(108)},
       {cat({ramp(100, 100), ramp(200, 2), ramp(300, 2), ramp(400, 2), zeros(2)})},
       true},
      // A step smaller than a gap but past the stamps' jitter (a quantum or
      // latency change) is placed exactly, not crept towards.
      {"SmallStepBackIsPlacedExactlyOnTheSecondStamp",
       {put(ramp(100, 100), 0), put(ramp(200, 10), 100 - 20), put(ramp(300, 10), 110 - 20), flush(100)},
       {cat({ramp(100, 90), ramp(300, 10)})},
       true},
      // Less than a millisecond (a reopened stream's new latency): placed
      // exactly too, while the alternating jitter of the stream test below
      // (7 samples either way) moves nothing.
      {"StepOfSixSamplesIsPlacedExactlyOnTheSecondStamp",
       {put(ramp(100, 100), 0), put(ramp(200, 10), 100 + 6), put(ramp(300, 10), 110 + 6), flush(126)},
       {cat({ramp(100, 100), ramp(200, 10), zeros(6), ramp(300, 10)})},
       true},
      // After stamps as exact as the graph's, a quarter of a millisecond is
      // no jitter: a call whose player reopened moved the microphone by 4.
      {"StepOfFourSamplesAfterSteadyStampsIsPlacedOnTheSecondStamp",
       {put(ramp(100, 10), 0), put(ramp(110, 10), 10), put(ramp(120, 10), 20), put(ramp(130, 10), 30),
        put(ramp(140, 10), 40), put(ramp(150, 10), 50), put(ramp(160, 10), 60), put(ramp(170, 10), 70),
        put(ramp(200, 10), 80 - 4), put(ramp(300, 10), 90 - 4), flush(96)},
       {cat({ramp(100, 80), ramp(200, 6), ramp(300, 10)})},
       true},
      // Where the source says that its timeline moved (another driver's
      // cycles), even a step of stamp jitter's size is the stream's: placed
      // by the stamp at once, either way, and followed from there.
      {"MovedTimelineIsPlacedByItsStampAtOnce",
       {put(ramp(100, 10), 0), putMoved(ramp(200, 10), 10 + 2), put(ramp(300, 10), 22), flush(32)},
       {cat({ramp(100, 10), zeros(2), ramp(200, 10), ramp(300, 10)})},
       true},
      {"MovedTimelineBackOverwritesWhereItLands",
       {put(ramp(100, 10), 0), putMoved(ramp(200, 10), 10 - 2), put(ramp(300, 10), 18), flush(28)},
       {cat({ramp(100, 8), ramp(200, 10), ramp(300, 10)})},
       true},
      // The third buffer shows that the continuous position moved back too.
      {"ResyncsBackwardOverwritingPendingAndKeepingTheRest",
       {put(ramp(100, 4000), 0), put(ramp(300, 10), 4000 - R - 1), put(ramp(500, 2), 809), flush(4000)},
       {cat({ramp(100, 799), ramp(300, 10), ramp(500, 2), ramp(100 + 811, 4000 - 811)})},
       true},
      {"NegativeFirstStampLosesSamplesBeforeTheStart",
       {put(ramp(100, 10), -4), flush(8)},
       {cat({ramp(104, 6), zeros(2)})},
       true},
      // The late buffer is continuous (placed at 4) and wholly before 10; its
      // 70 still counts as sound, and the next buffer continues at 8, so only
      // its last two samples are still due.
      {"LateBufferIsDroppedButAdvancesNextAndCountsSound",
       {put({1, 2, 3, 4}, 0), flush(10), put({0, 0, 70, 0}, 2), put({5, 6, 7, 8}, 8), flush(14)},
       {cat({{1, 2, 3, 4}, zeros(6)}), {7, 8, 0, 0}},
       true},
      {"FlushOfNothingPendingIsSilenceAndNeverGoesBack", {flush(5), flush(5), flush(3), flush(-1)}, {zeros(5)}, false},
      {"FlushEmitsExactlyUpToAndKeepsTheRest",
       {put(ramp(100, 10), 0), flush(4), flush(10)},
       {ramp(100, 4), ramp(104, 6)},
       true},
      {"PutsAndFlushesInterleaved",
       {put(ramp(100, 10), 0), flush(6), put(ramp(200, 4), 10), flush(9), put(ramp(300, 2), 11), flush(16)},
       {ramp(100, 6), ramp(106, 3), cat({{109}, ramp(200, 4), ramp(300, 2)})},
       true},
      {"EmptyBufferOnlyMovesNext",
       {put(ramp(100, 4), 0), put({}, 5000), put(ramp(200, 2), 4990), flush(5002)},
       {cat({ramp(100, 4), zeros(4996), ramp(200, 2)})},
       true},
      {"EmptyFirstBufferSetsNext", {put({}, 20), put({1, 2}, 25), flush(22)}, {cat({zeros(20), {1, 2}})}, false},
      // A new stream follows nothing, however close to the old one it lands.
      {"EndedStreamTakesItsTailThenPlacesTheNextByItsStamp",
       {put(ramp(100, 4), 10), endStream(ramp(150, 2)), put(ramp(200, 3), 18), flush(22)},
       {cat({zeros(10), ramp(100, 4), ramp(150, 2), zeros(2), ramp(200, 3), zeros(1)})},
       true},
      {"NewStreamOverwritesTheOldWhereItLands",
       {put(ramp(100, 6), 0), endStream({}), put(ramp(200, 3), 2), put(ramp(300, 1), 9), flush(8)},
       {cat({ramp(100, 2), ramp(200, 3), {300}, zeros(2)})},
       true},
      {"TailWithoutAStreamIsDropped", {endStream(ramp(1, 3)), put({7}, 2), flush(4)}, {{0, 0, 7, 0}}, false},
      // Silence of a minute is the most a buffer may open; beyond that its
      // stamp is wrong and the stream goes on as if it never came.
      {"BufferAMinutePastThePendingEndIsPlaced",
       {put({1, 2}, 0), put({3}, 2 + 960000), flush(2 + 960000 + 1)},
       {cat({{1, 2}, zeros(960000), {3}})},
       false},
  };
}

class ChannelRules : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelRules, EmitsTheExpectedFrames) {
  const Case& c = GetParam();
  Channel channel(kKind);
  const std::string bytes = captureFd(1, [&] {
    for (const Op& op : c.ops) {
      switch (op.what) {
        case Op::put:
        case Op::putMoved:
          channel.put(op.samples, op.position, op.what == Op::putMoved);
          break;
        case Op::flush:
          channel.flush(op.position);
          break;
        case Op::endStream:
          channel.endStream(op.samples);
          break;
      }
    }
  });
  const auto frames = parseAudioFrames(bytes);
  ASSERT_TRUE(frames.has_value()) << "malformed frame stream of " << bytes.size() << " bytes";
  std::vector<AudioFrame> expected;
  for (const auto& payload : c.frames) expected.push_back({kKind, payload});
  EXPECT_EQ(*frames, expected);
  EXPECT_EQ(channel.heardSound(), c.heardSound);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelRules, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// What put() makes of a buffer, at both sides of every threshold: after a
// stream set up by `before`, the buffer of `count` samples stamped `at`. A
// steady stream is one of exact stamps long enough for the stamps' jitter to
// count as small; a new one's count as unsteady.
struct Buffer {
  size_t count;
  int64_t at;
  bool moved = false;
};
std::vector<Buffer> steady(int buffers) {
  std::vector<Buffer> out;
  for (int i = 0; i < buffers; ++i) out.push_back({10, int64_t{10} * i});
  return out;
}
std::vector<Buffer> then(std::vector<Buffer> first, std::initializer_list<Buffer> more) {
  first.insert(first.end(), more);
  return first;
}

struct JudgementCase {
  std::string name;
  std::vector<Buffer> before;
  Buffer buffer;
  Place place;
  int64_t position;
  int64_t gap = 0;
};
void PrintTo(const JudgementCase& c, std::ostream* os) { *os << c.name; }

// A stream of one buffer, 4000 ..< 4004.
const std::vector<Buffer> kShort = {{4, 4000}};
constexpr int64_t kEnd = 4004;
// The steady stream ends at 100; off by 6 once, its next buffer ends at 110.
const std::vector<Buffer> kSteady = steady(10);
const std::vector<Buffer> kOffBySix = then(kSteady, {{10, 100 + 6}});

std::vector<JudgementCase> judgementCases() {
  const int64_t resync = kStreamRules.resyncSamples;
  const auto gap = static_cast<int64_t>(kStreamRules.gapSamples);
  const auto step = static_cast<int64_t>(kStreamRules.stepSamples);
  const auto agree = static_cast<int64_t>(kStreamRules.stepAgreement);
  const int64_t ahead = kStreamRules.maxAheadSamples;
  return {
      {"NoStreamStarts", {}, {4, 10}, Place::starts, 10},
      {"EmptyBufferContinues", kShort, {0, kEnd + 500}, Place::continues, kEnd},
      // Resynchronisation: as far as it either way the stream goes on.
      {"AResyncAheadIsAGap", kShort, {3, kEnd + resync}, Place::gap, kEnd + resync, resync},
      {"PastAResyncAheadStarts", kShort, {3, kEnd + resync + 1}, Place::starts, kEnd + resync + 1},
      {"AResyncBehindContinues", kShort, {3, kEnd - resync}, Place::continues, kEnd},
      {"PastAResyncBehindStarts", kShort, {3, kEnd - resync - 1}, Place::starts, kEnd - resync - 1},
      // The gap: up to it a stamp is jitter (here: one odd stamp).
      {"AGapAheadContinues", kShort, {3, kEnd + gap}, Place::continues, kEnd},
      {"PastAGapAheadIsAGap", kShort, {3, kEnd + gap + 1}, Place::gap, kEnd + gap + 1, gap + 1},
      // Steps: a new stream's stamps count as unsteady, 4 jitters of 1.25.
      {"FiveOffInANewStreamFits", kShort, {3, kEnd + 5}, Place::continues, kEnd},
      {"SixOffInANewStreamIsOdd", then(kShort, {{3, kEnd + 6}}), {3, kEnd + 3 + 6}, Place::step, kEnd + 3 + 6},
      {"StepSamplesOffASteadyStreamFits", then(kSteady, {{10, 100 + step}}), {10, 110 + step}, Place::continues, 110},
      {"PastStepSamplesOffASteadyStreamIsOdd",
       then(kSteady, {{10, 100 + step + 1}}),
       {10, 110 + step + 1},
       Place::step,
       110 + step + 1},
      {"OneOffStampContinues", kSteady, {10, 100 + 6}, Place::continues, 100},
      {"TheNextOffByTheSameIsAStep", kOffBySix, {10, 110 + 6}, Place::step, 110 + 6},
      {"TheNextOffByAgreementMoreIsAStep", kOffBySix, {10, 110 + 6 + agree}, Place::step, 110 + 6 + agree},
      {"TheNextOffByMoreContinues", kOffBySix, {10, 110 + 6 + agree + 1}, Place::continues, 110},
      // Off by as much more again: a clock running away, followed at once.
      {"TheNextOffByAsMuchMoreAgainContinues", kOffBySix, {10, 110 + 12}, Place::continues, 110},
      {"OneOffStampBackContinues", kSteady, {10, 100 - 6}, Place::continues, 100},
      {"TheNextBackByTheSameIsAStep", then(kSteady, {{10, 100 - 6}}), {10, 110 - 6}, Place::step, 110 - 6},
      // A moved timeline goes by its stamp at once; its silence past a gap is one.
      {"MovedByJitterIsPlacedByItsStamp", kShort, {3, kEnd - 2, true}, Place::moved, kEnd - 2},
      {"MovedAGapAheadOpensNone", kShort, {3, kEnd + gap, true}, Place::moved, kEnd + gap},
      {"MovedPastAGapAheadOpensOne", kShort, {3, kEnd + gap + 1, true}, Place::moved, kEnd + gap + 1, gap + 1},
      {"MovedPastAResyncStarts", kShort, {3, kEnd + resync + 1, true}, Place::starts, kEnd + resync + 1},
      {"MovedEmptyBufferIsPlacedByItsStamp", kShort, {0, kEnd + 7, true}, Place::moved, kEnd + 7},
      // The most silence a buffer may open past what is held.
      {"AMinuteAheadStarts", kShort, {1, kEnd + ahead}, Place::starts, kEnd + ahead},
      {"PastAMinuteAheadIsIgnored", kShort, {1, kEnd + ahead + 1}, Place::ignored, kEnd + ahead + 1},
  };
}

class ChannelJudgement : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(ChannelJudgement, SaysWhatTheBufferIsAndPlacesItThere) {
  const JudgementCase& c = GetParam();
  Channel channel(kKind);
  Channel::Judgement judged;
  std::string out;
  captureFd(2, [&] {  // an ignored buffer is logged
    out = captureFd(1, [&] {
      for (const Buffer& b : c.before) channel.put(ramp(1000, static_cast<int>(b.count)), b.at, b.moved);
      judged = channel.put(ramp(100, static_cast<int>(c.buffer.count)), c.buffer.at, c.buffer.moved);
      // Room for the samples that the stream's clock repeats.
      channel.flush(c.position + 2 * static_cast<int64_t>(c.buffer.count) + 16);
    });
  });
  EXPECT_EQ(judged.place, c.place);
  EXPECT_EQ(judged.position, c.position);
  EXPECT_EQ(judged.gap, c.gap);
  EXPECT_EQ(channel.losses().gapSamples, c.gap);
  // It lies where the judgement says, unless it went nowhere: its samples in
  // order from there, one repeated where the stream's clock asks for it.
  if (c.place == Place::ignored || c.buffer.count == 0) return;
  const auto frames = parseAudioFrames(out);
  ASSERT_TRUE(frames.has_value());
  Samples all;
  for (const auto& f : *frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
  ASSERT_LT(static_cast<size_t>(c.position), all.size());
  int16_t expected = 100;
  for (size_t i = static_cast<size_t>(c.position); i < all.size() && expected < 100 + int(c.buffer.count); ++i) {
    if (all[i] != expected) {
      ASSERT_EQ(all[i], expected - 1) << "at " << i;
    }
    expected = static_cast<int16_t>(all[i] + 1);
  }
  EXPECT_EQ(expected, 100 + int(c.buffer.count)) << "not all of it from " << c.position;
}

INSTANTIATE_TEST_SUITE_P(Edges, ChannelJudgement, ::testing::ValuesIn(judgementCases()),
                         [](const auto& info) { return info.param.name; });

// A stream ends once its source has been quiet for longer than the quiet
// time, or than a buffer and a quarter when its buffers are long.
TEST(ChannelQuietStream, EndsPastTheQuietTimeOrItsBuffersLength) {
  const double quiet = kStreamRules.quietSeconds;
  const double buffers = kStreamRules.quietBuffers;
  const struct {
    double quietFor, bufferSeconds;
    bool ended;
  } table[] = {
      {quiet - 1e-6, 0.01, false},       {quiet + 1e-6, 0.01, true},
      {quiet + 1e-6, 0.5, false},        {buffers * 0.5 - 1e-6, 0.5, false},
      {buffers * 0.5 + 1e-6, 0.5, true}, {quiet + 1e-6, 0, true},  // no buffer yet said how long it was
  };
  for (const auto& row : table) {
    EXPECT_EQ(streamWentQuiet(row.quietFor, row.bufferSeconds), row.ended)
        << row.quietFor << " s quiet after a buffer of " << row.bufferSeconds << " s";
  }
}

// Beyond a minute of silence the buffer is ignored, next and all, with one
// log line for a run of such buffers.
TEST(ChannelWildStamp, IgnoredAndReportedOncePerRun) {
  Channel channel(2);
  std::string out;
  const std::string err = captureFd(2, [&] {
    out = captureFd(1, [&] {
      channel.put(Samples{1, 2}, 0);
      channel.put(Samples{3}, 2 + 960001);
      channel.put(Samples{3}, 2 + 960002);
      channel.put(Samples{4}, 7);  // continues the stream at 2
      channel.put(Samples{5}, 3 + 1'000'000'000);
      channel.flush(4);
    });
  });
  const auto frames = parseAudioFrames(out);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (std::vector<AudioFrame>{{2, {1, 2, 4, 0}}}));
  EXPECT_EQ(err,
            "qelo-audio: channel 2: ignored a buffer stamped 60 s ahead of the output\n"
            "qelo-audio: channel 2: ignored a buffer stamped 62500 s ahead of the output\n");
  EXPECT_FALSE(channel.heardSound());
}

// Late samples and capture gaps are counted; the first late discard is
// logged at once, later ones at most once per 10 s of output. A gap is no
// loss of the channel's: its source says whether it lost audio.
TEST(ChannelLosses, CountedAndLoggedAtMostOncePerInterval) {
  Channel channel(1);
  std::string err;
  captureFd(1, [&] {
    err = captureFd(2, [&] {
      channel.put(ramp(1, 100), 0);
      channel.flush(150);
      channel.put(ramp(1, 100), 100);  // 50 of them too late
      channel.put(ramp(1, 100), 300);  // stamped 100 ahead: silence before it
      channel.flush(400);
      channel.flush(420);
      channel.put(ramp(1, 10), 400);  // all too late, logged with the next
      channel.flush(160400);
      channel.flush(160401);
    });
  });
  EXPECT_EQ(channel.losses().lateSamples, 60);
  EXPECT_EQ(channel.losses().gapSamples, 100);
  EXPECT_EQ(channel.losses().gaps, 1);
  EXPECT_EQ(err,
            "qelo-audio: channel 1: 50 samples came too late and were discarded\n"
            "qelo-audio: channel 1: 10 samples came too late and were discarded\n");
}

// A moved timeline's silence before it is a gap like any other; a step of a
// few samples opens none.
TEST(ChannelLosses, SilenceBeforeAMovedTimelineIsAGap) {
  Channel channel(1);
  captureFd(1, [&] {
    channel.put(ramp(1, 100), 0);
    channel.put(ramp(1, 10), 100 + 40, true);
    channel.put(ramp(1, 10), 150 + 2, true);
    channel.flush(200);
  });
  EXPECT_EQ(channel.losses().gaps, 1);
  EXPECT_EQ(channel.losses().gapSamples, 40);
}

// Samples stamped before the session's start were never due: the first
// buffer of a stream, or one whose timeline moved back over the start.
TEST(ChannelLosses, SamplesBeforeTheStartAreNotLate) {
  Channel channel(2);
  captureFd(1, [&] {
    channel.put(ramp(1, 10), -4);
    channel.put(ramp(1, 20), -6, true);
    channel.flush(20);
    channel.put(ramp(1, 10), 15, true);  // 5 of them written out already
  });
  EXPECT_EQ(channel.losses().lateSamples, 5);
}

TEST(ChannelSound, CountsMagnitudesAboveSixtyFourOnly) {
  const struct {
    Samples samples;
    bool sound;
  } table[] = {
      {{}, false}, {{0, 64, -64, 63, -63}, false}, {{0, 0, 65}, true}, {{-65}, true}, {{-32768}, true}, {{32767}, true},
  };
  for (const auto& row : table) {
    Channel channel(1);
    channel.put(row.samples, 0);
    EXPECT_EQ(channel.heardSound(), row.sound) << "first sample " << (row.samples.empty() ? 0 : row.samples[0]);
    // Never reset by quiet data afterwards.
    channel.put(Samples{0, 1, -1}, 100);
    EXPECT_EQ(channel.heardSound(), row.sound);
  }
}

// A source whose clock runs off the timeline's, in buffers stamped with a few
// samples of jitter. Once the channel has followed it, every output sample is
// the source's sample captured within one sample of that time, and the stream
// only ever skips or repeats single samples; a source on the timeline's clock
// goes through untouched, every sample once. In one-second buffers a source
// 400 ppm off drifts more per buffer than a stamp may step unnoticed: before
// the loop has learnt that rate, each stamp is off from the one before by
// more than that, which is drift to follow, not a step to wait for.
TEST(ChannelClock, FollowsASourceThatRunsFastOrSlow) {
  struct Drift {
    double ppm;
    int64_t buffer;  // samples per buffer
    int64_t buffers, settled;
    int jitter;  // stamps off by up to this either way
  };
  for (const Drift d : {Drift{300, 1600, 1200, 200, 3}, Drift{-300, 1600, 1200, 200, 3}, Drift{0, 1600, 1200, 200, 3},
                        Drift{400, 16000, 640, 480, 0}, Drift{-400, 16000, 640, 480, 0}}) {
    SCOPED_TRACE(::testing::Message() << d.ppm << " ppm, buffers of " << d.buffer);
    const double ppm = d.ppm;
    const int64_t kTotal = d.buffers * d.buffer;
    const int64_t kSettled = d.settled * d.buffer;
    const double speed = 1 + ppm * 1e-6;  // source samples per timeline sample
    Channel channel(1);
    const std::string bytes = captureFd(1, [&] {
      int64_t n = 0;  // the source's samples so far
      for (int k = 0; int64_t{k} * d.buffer <= kTotal; ++k) {
        const auto end = static_cast<int64_t>(std::llround(static_cast<double>((k + 1) * d.buffer) * speed));
        Samples s;
        for (int64_t i = n; i < end; ++i) s.push_back(static_cast<int16_t>(i % 30000));
        const int jitter = k == 0 ? 0 : (k * 7919) % (2 * d.jitter + 1) - d.jitter;
        channel.put(s, std::llround(static_cast<double>(n) / speed) + jitter);
        n = end;
        channel.flush(int64_t{k} * d.buffer);  // a buffer behind, as the mixer is
      }
    });
    const auto frames = parseAudioFrames(bytes);
    ASSERT_TRUE(frames.has_value());
    std::vector<int64_t> source;  // which source sample each output sample is
    for (const auto& f : *frames) {
      for (const int16_t v : f.samples) {
        const double near = static_cast<double>(source.size()) * speed;
        source.push_back(v + 30000 * std::llround((near - v) / 30000));
      }
    }
    ASSERT_GE(static_cast<int64_t>(source.size()), kTotal);
    int64_t worst = 0, slips = 0;
    for (int64_t p = kSettled; p < kTotal; ++p) {
      const auto off = std::llround(static_cast<double>(source[static_cast<size_t>(p)]) / speed) - p;
      worst = std::max<int64_t>(worst, std::abs(off));
      const int64_t step = source[static_cast<size_t>(p)] - source[static_cast<size_t>(p - 1)];
      ASSERT_TRUE(step >= 0 && step <= 2) << "at " << p << ": " << step;
      slips += step != 1;
    }
    EXPECT_LE(worst, 1);
    // One sample for each 1 / ppm, as many as the clocks' difference.
    EXPECT_NEAR(static_cast<double>(slips), std::abs(ppm) * 1e-6 * (kTotal - kSettled), ppm == 0 ? 0 : 3);
  }
}

// A long run of ticks: the front is trimmed many times while new data keeps
// arriving, and the stream must still be every sample exactly once, in order.
TEST(ChannelStream, SteadyPutAndFlushKeepsTheStreamIntact) {
  Channel channel(1);
  int64_t written = 0;
  const std::string bytes = captureFd(1, [&] {
    int64_t placed = 0;
    for (int tick = 1; tick <= 40; ++tick) {
      // Uneven buffer sizes, stamps jittering by a few samples either way
      // after the first.
      for (int b = 0; b < 3; ++b) {
        Samples s(static_cast<size_t>(500 + 37 * b));
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((placed + static_cast<int64_t>(i)) % 30000);
        channel.put(s, placed == 0 ? 0 : placed + ((tick * 3 + b) % 2 ? 7 : -7));
        placed += static_cast<int64_t>(s.size());
      }
      written = placed - 1000 + tick % 3;  // flush lags what was placed
      channel.flush(written);
    }
  });
  const auto frames = parseAudioFrames(bytes);
  ASSERT_TRUE(frames.has_value());
  Samples all;
  for (const auto& f : *frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
  ASSERT_EQ(static_cast<int64_t>(all.size()), written);
  for (int64_t p = 0; p < written; ++p) ASSERT_EQ(all[static_cast<size_t>(p)], p % 30000) << "at " << p;
}

}  // namespace
