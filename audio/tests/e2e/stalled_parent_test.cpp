// SPDX-License-Identifier: MIT
// A parent that stops reading standard output in the middle of a recording,
// and reads again later.

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

using qelo::testing::statusKiB;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The largest magnitude in a stretch of a channel, given in seconds.
int peakIn(const std::vector<int16_t>& x, double from, double to) {
  int peak = 0;
  for (size_t i = size_t(from * kRate); i < std::min(x.size(), size_t(to * kRate)); ++i)
    peak = std::max(peak, std::abs(int(x[i])));
  return peak;
}

// 30 s without reading: the process keeps 10 s of each channel and leaves the
// rest out, so its memory stops growing; once the parent reads again it gets
// pairs of equal length that cover the whole session, the audio that was kept
// where it was captured and silence for what was left out, and one log line.
TEST_F(E2eTest, AParentThatStopsReadingFor30SecondsCostsBoundedMemoryAndKeepsTheTimeline) {
  const std::string micTone = writeTone(dir_ / "1k-60.wav", 1000, 60);
  const std::string callTone = writeTone(dir_ / "2k5-60.wav", 2500, 60);
  auto mic = microphone(micTone);
  auto call = play(callTone);
  AudioProcess p;
  Stream s;
  const auto sentStart = Clock::now();
  auto started = startOn(p, s, {call->pid()}, 1);
  const auto startReplied = Clock::now();
  ASSERT_EQ(started, (json{{"id", 1}, {"ok", true}}));
  collectFor(p, s, 2000ms);
  const size_t beforeStall = s.me.size();

  // Not read: the pipe fills within about a second, then the backlog within
  // ten more, and from then on nothing should grow.
  std::this_thread::sleep_for(13s);
  const auto filled = statusKiB(p.pid(), "VmRSS");
  std::this_thread::sleep_for(17s);
  const auto later = statusKiB(p.pid(), "VmRSS");
  const auto peak = statusKiB(p.pid(), "VmHWM");
  ASSERT_TRUE(filled && later && peak);
  std::cout << "VmRSS " << *filled << " KiB 13 s into the stall, " << *later << " KiB at 30 s; VmHWM " << *peak
            << " KiB\n";
  // Before, every second of the stall took about 66 KiB more (1.1 MiB over
  // these 17 s); what is left is allocator noise. Under a sanitizer the
  // figure says little: its allocator holds freed memory back (for tens of
  // seconds, quarantine or not), and every buffer left out was allocated.
  if (!kSanitized) {
    EXPECT_LT(*later - *filled, 512);
  }

  collectFor(p, s, 3000ms);
  const auto sentStop = Clock::now();
  ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  const auto stopReplied = Clock::now();

  expectWellFramed(s);
  // The whole session, sample for sample, as if it had been read all along.
  EXPECT_GE(double(s.me.size()), seconds(sentStop - startReplied) * kRate - 1);
  EXPECT_LE(double(s.me.size()), seconds(stopReplied - sentStart) * kRate + 1);
  // Sound up to the stall and some 10 s into it, silence for most of the
  // rest of it, sound again at the end; on both channels alike.
  const double stall = double(beforeStall) / kRate;
  for (const auto* x : {&s.me, &s.them}) {
    const char* name = x == &s.me ? "me" : "them";
    EXPECT_GT(peakIn(*x, stall - 1, stall + 8), 1000) << name;
    EXPECT_EQ(peakIn(*x, stall + 14, stall + 28), 0) << name;
    auto last = Stream::tail(*x, 1.0);
    EXPECT_TRUE(x == &s.me ? carries(last, 1000, 2500) : carries(last, 2500, 1000)) << name;
  }
  // Told once, with what was left out.
  const std::string err = problemsIn(p.stderrSoFar());
  EXPECT_TRUE(
      std::regex_match(err, std::regex("qelo-audio: standard output was not read: left out [12][0-9]\\.\\d s of "
                                       "me and [12][0-9]\\.\\d s of them beyond 10\\.0 s held, between [0-9.]+ "
                                       "s and [0-9.]+ s into the session; silence in their place\n")))
      << err;
}

}  // namespace
}  // namespace qelo::e2e
