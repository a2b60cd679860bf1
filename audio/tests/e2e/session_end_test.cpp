// SPDX-License-Identifier: MIT
// How a recording ends when its parent ends it: end of input, SIGTERM or
// SIGINT in the middle of it, from a parent that reads and from one that has
// stopped reading, and with a permission request still outstanding.

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

using qelo::testing::ExitStatus;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ThreadSanitizer pauses a second at every exit of its own; the time to the
// end measured here is the program's.
ProcessOptions withoutSanitizerExitPause() {
  ProcessOptions options;
  const char* tsan = std::getenv("TSAN_OPTIONS");
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
  return options;
}

void endBy(AudioProcess& p, const std::string& how) {
  if (how == "SIGTERM")
    p.signal(SIGTERM);
  else if (how == "SIGINT")
    p.signal(SIGINT);
  else
    p.closeStdin();
}

// The last audio is written, nothing else (the shutdown answers nothing), and
// the process exits with status 0.
TEST_F(E2eTest, EndOfInputOrASignalDuringARecordingWritesItsLastAudioAndExits) {
  auto mic = microphone(tone1k_);
  for (const std::string how : {"end of input", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(how);
    AudioProcess p;
    Stream s;
    const auto sentStart = Clock::now();
    ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}, {"micOnly", true}}), (json{{"id", 1}, {"ok", true}}));
    const auto startReplied = Clock::now();
    collectFor(p, s, 1000ms);
    const auto told = Clock::now();
    endBy(p, how);
    collectFor(p, s, 5000ms);  // returns when the output ends
    const auto ended = Clock::now();
    EXPECT_TRUE(p.stdoutEnds(0ms));
    EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
    EXPECT_TRUE(s.faults.empty()) << s.faults.front();
    EXPECT_EQ(s.me.size(), s.them.size());
    EXPECT_EQ(s.messages.size(), 1u);  // the reply to "start" only
    // Audio up to the moment it was told to end.
    EXPECT_GE(double(s.me.size()), seconds(told - startReplied) * kRate - 1);
    EXPECT_LE(double(s.me.size()), seconds(ended - sentStart) * kRate + 1);
    auto last = Stream::tail(s.me, 0.2);
    EXPECT_TRUE(carries(last, 1000, 2500)) << power(last, 1000);
    // Up to the end: the audio the input still held at the stop is written
    // too, not silence in its place.
    last = Stream::tail(s.me, 0.02);
    EXPECT_TRUE(carries(last, 1000, 2500)) << power(last, 1000);
    EXPECT_EQ(problemsIn(p.stderrUntilClosed()), "");
  }
}

// A parent that has stopped reading: the audio fills the pipe and the mixer
// waits in a write. Told to end, the process still ends within 2 s.
TEST_F(E2eTest, ARecordingWhoseOutputIsNotReadStillEndsWithinTwoSeconds) {
  auto mic = microphone(tone1k_);
  auto call = play(tone2k5_);
  for (const std::string how : {"end of input", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(how);
    AudioProcess p(withoutSanitizerExitPause());
    Stream s;
    ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}}), (json{{"id", 1}, {"ok", true}}));
    std::this_thread::sleep_for(2500ms);  // 64 KiB of pipe hold about 1 s of both channels
    const auto told = Clock::now();
    endBy(p, how);
    EXPECT_EQ(p.waitExit(3s), ExitStatus::exitedWith(0));
    EXPECT_LT(Clock::now() - told, 2s);
  }
}

// Requests still outstanding at the end are abandoned without a reply: the
// system-audio probe runs for 2 s, and the end of input does not wait for it.
// The audio server's access control answers a request at once, so it may be
// answered before the input ends: at most its reply comes, then the output
// ends and the program exits at once.
TEST_F(E2eTest, ARequestAtTheEndOfInputEndsWithAtMostItsReply) {
  AudioProcess p(withoutSanitizerExitPause());
  ASSERT_TRUE(p.sendLine({{"id", 1}, {"cmd", "request"}, {"what", "systemAudio"}}));
  p.closeStdin();
  const auto closed = Clock::now();
  std::vector<json> frames;
  while (auto f = p.readFrame(2000ms)) {
    ASSERT_EQ(f->kind, 0);
    frames.push_back(f->json());
  }
  ASSERT_LE(frames.size(), 1u);
  if (!frames.empty()) {
    EXPECT_EQ(frames[0].value("id", 0), 1) << frames[0].dump();
  }
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  EXPECT_LT(Clock::now() - closed, 1000ms);
}

}  // namespace
}  // namespace qelo::e2e
