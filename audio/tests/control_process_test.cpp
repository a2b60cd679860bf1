// SPDX-License-Identifier: MIT
// qelo-audio as its parent sees it: bytes on stdin, frames on stdout,
// diagnostic lines on stderr, and how the process ends.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/tests/support/audio_process.h"

using nlohmann::json;
using qelo::testing::AudioProcess;
using qelo::testing::ExitStatus;
using namespace std::chrono_literals;

namespace {

const std::string kIgnored = "qelo-audio: ignored a line that is not a JSON object\n";

json unknownCommand(const json& id) { return {{"error", "unknown-command"}, {"id", id}, {"ok", false}}; }

// Ends the child through end of input and checks it leaves cleanly: nothing
// more on stdout, status 0; returns everything it wrote to stderr.
std::string finish(AudioProcess& p) {
  p.closeStdin();
  EXPECT_TRUE(p.stdoutEnds());
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  return p.stderrUntilClosed();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ControlProcess, EndOfInputWithNothingSentExitsAtOnceWithStatusZero) {
  AudioProcess p;
  p.closeStdin();
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  EXPECT_TRUE(p.stdoutEnds());
  EXPECT_EQ(p.stderrUntilClosed(), "");
}

// A request the user has not answered when the parent closes our input is
// abandoned: the process ends at once, and its reply is never written.
TEST(ControlProcess, ARequestOutstandingAtTheEndOfInputIsAbandoned) {
  qelo::testing::ProcessOptions options;
  options.binary = QELO_UNDECIDED_MICROPHONE;
  AudioProcess p(options);
  ASSERT_TRUE(p.write("{\"id\":1,\"cmd\":\"request\",\"what\":\"microphone\"}\n{\"id\":2,\"cmd\":\"permissions\"}\n"));
  // Answered behind the request, which is still waiting for the user.
  EXPECT_EQ(p.readReply(), (json{{"id", 2}, {"microphone", "prompt"}, {"ok", true}, {"systemAudio", "prompt"}}));
  EXPECT_EQ(finish(p), "");
}

TEST(ControlProcess, ReplyFrameBytesAreExact) {
  AudioProcess p;
  ASSERT_TRUE(p.write("{\"id\":7,\"cmd\":\"nope\"}\n"));
  auto frame = p.readFrame();
  ASSERT_TRUE(frame);
  const std::string payload = R"({"error":"unknown-command","id":7,"ok":false})";
  EXPECT_EQ(frame->bytes(), std::string("\x00\x2D\x00\x00\x00", 5) + payload);
  ASSERT_EQ(payload.size(), 0x2Du);

  // A solidus in the echoed id goes out escaped.
  ASSERT_TRUE(p.write("{\"cmd\":\"x\",\"id\":\"a/b\"}\n"));
  frame = p.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"error":"unknown-command","id":"a\/b","ok":false})");

  // An integer beyond 64 bits comes back digit for digit, not as a double.
  ASSERT_TRUE(p.write("{\"cmd\":\"x\",\"id\":123456789012345678901234567890}\n"));
  frame = p.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"error":"unknown-command","id":123456789012345678901234567890,"ok":false})");
  EXPECT_EQ(finish(p), "");
}

TEST(ControlProcess, BlankAndCarriageReturnOnlyLinesProduceNoOutput) {
  AudioProcess p;
  // Empty, CR-only, tabs and spaces, and Unicode space separators
  // (U+00A0, U+3000, U+2003) with either line ending.
  ASSERT_TRUE(p.write("\n\r\n \t \n\xC2\xA0\r\n\xE3\x80\x80\xE2\x80\x83\n\t\r\n"));
  // The first frame out is the answer to the line after them.
  ASSERT_TRUE(p.sendLine({{"id", 1}, {"cmd", "x"}}));
  EXPECT_EQ(p.readReply(), unknownCommand(1));
  EXPECT_EQ(finish(p), "");
}

TEST(ControlProcess, LinesThatAreNotJsonObjectsGetOneDiagnosticEachAndNoReply) {
  AudioProcess p;
  const std::string lines =
      "[1,2]\n"
      "\"stop\"\n"
      "42\r\n"
      "{\"id\":1,\n"
      "\"cmd\":\"stop\"}\n"
      "{\"id\":2,\"cmd\":\"x\"} {\"id\":3,\"cmd\":\"x\"}\n"
      "\r\r\n"  // a CR that is not part of the line ending is content
      "\xFF\xFE\n";
  ASSERT_TRUE(p.write(lines));
  ASSERT_TRUE(p.sendLine({{"id", "after"}, {"cmd", "x"}}));
  EXPECT_EQ(p.readReply(), unknownCommand("after"));
  EXPECT_EQ(finish(p), repeat(kIgnored, 8));
}

TEST(ControlProcess, IdIsEchoedWithItsTypeAndInvalidUTF8IsRepaired) {
  AudioProcess p;
  ASSERT_TRUE(
      p.write("{\"id\":\"7\",\"cmd\":\"x\"}\n{\"id\":7,\"cmd\":\"x\"}\n{\"id\":{\"n\":1},\"cmd\":\"x\"}\n"
              "{\"cmd\":\"x\"}\n{\"id\":null}\n{\"id\":[true],\"cmd\":5}\n"
              "{\"id\":\"\xE2\x82\",\"cmd\":\"x\"}\n"));
  EXPECT_EQ(p.readReply(), unknownCommand("7"));
  EXPECT_EQ(p.readReply(), unknownCommand(7));
  EXPECT_EQ(p.readReply(), unknownCommand({{"n", 1}}));
  EXPECT_EQ(p.readReply(), unknownCommand(nullptr));
  EXPECT_EQ(p.readReply(), unknownCommand(nullptr));
  EXPECT_EQ(p.readReply(), unknownCommand(json::array({true})));
  EXPECT_EQ(p.readReply(), unknownCommand("\xEF\xBF\xBD"));
  EXPECT_EQ(finish(p), "");
}

// A line is held whole up to 1 MiB; a longer one is dropped as it comes, with
// one diagnostic, and the line after it is read and answered. A line feed
// that never came used to cost three times the line's length in memory.
TEST(ControlProcess, ALineLongerThanOneMebibyteIsDiscardedAndTheNextIsAnswered) {
  AudioProcess p;
  const size_t limit = size_t{1} << 20;
  auto padded = [](int id, size_t length) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"x\",\"pad\":\"";
    line.append(length - line.size() - 2, 'p');
    return line + "\"}";
  };
  ASSERT_TRUE(p.write(padded(1, limit) + "\n" + padded(2, limit + 1) + "\n"));
  EXPECT_EQ(p.readReply(), unknownCommand(1));
  const auto before = qelo::testing::statusKiB(p.pid(), "VmHWM");
  ASSERT_TRUE(before);
  // 100 MB with no line feed, then one, then a command.
  const std::string block(size_t{1} << 20, 'p');
  ASSERT_TRUE(p.write("{\"id\":3,\"cmd\":\"x\",\"pad\":\""));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.write(block));
  ASSERT_TRUE(p.write("\"}\n{\"id\":4,\"cmd\":\"x\"}\n"));
  EXPECT_EQ(p.readReply(), unknownCommand(4));
  const auto peak = qelo::testing::statusKiB(p.pid(), "VmHWM");
  ASSERT_TRUE(peak);
  // The line adds nothing to the peak the process had reached (far less
  // than 16 MiB, against three times 100 MB when a line was held whole).
  EXPECT_LT(*peak - *before, 16 * 1024);
  const std::string tooLong = "qelo-audio: ignored a line longer than 1048576 bytes\n";
  EXPECT_EQ(finish(p), tooLong + tooLong);
}

TEST(ControlProcess, CommandsWrittenAtOnceAreAnsweredInOrder) {
  AudioProcess p;
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += json{{"id", i}, {"cmd", i % 2 ? "nope" : "Stop"}}.dump() + "\n";
  ASSERT_TRUE(p.write(batch));
  for (int i = 0; i < 50; ++i) {
    auto reply = p.readReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->at("id"), i);
  }
  EXPECT_EQ(finish(p), "");
}

TEST(ControlProcess, LastLineWithoutLineFeedIsHandledBeforeEndOfInput) {
  AudioProcess p;
  ASSERT_TRUE(p.write("{\"id\":1,\"cmd\":\"x\"}\n{\"id\":9,\"cmd\":\"x\"}"));
  p.closeStdin();
  EXPECT_EQ(p.readReply(), unknownCommand(1));
  EXPECT_EQ(p.readReply(), unknownCommand(9));
  EXPECT_TRUE(p.stdoutEnds());
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p.stderrUntilClosed(), "");
}

TEST(ControlProcess, TerminationSignalsEndTheProcessWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    AudioProcess p;
    // Once a command has been answered the reader runs, and it starts after
    // the signals are routed.
    ASSERT_TRUE(p.sendLine({{"id", 1}, {"cmd", "x"}}));
    ASSERT_EQ(p.readReply(), unknownCommand(1));
    p.signal(sig);
    EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0)) << strsignal(sig);
    EXPECT_TRUE(p.stdoutEnds()) << strsignal(sig);
    EXPECT_EQ(p.stderrUntilClosed(), "") << strsignal(sig);
  }
}

TEST(ControlProcess, ParentThatStopsReadingEndsTheProcessQuietly) {
  AudioProcess p;
  p.closeStdout();
  // Delivered as SIGPIPE too, which must not kill the process: the failed
  // write ends it with status 0.
  ASSERT_TRUE(p.sendLine({{"id", 1}, {"cmd", "stop"}}));
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p.stderrUntilClosed(), "");
}

namespace {

// Lines enough that their replies overflow a pipe (64 KiB) twice over, few
// enough that the lines themselves fit in what the child takes in and its pipe.
constexpr int kFloodLines = 3000;

std::string flood() {
  std::string lines;
  for (int i = 0; i < kFloodLines; ++i) lines += json{{"id", i}, {"cmd", "x"}}.dump() + "\n";
  return lines;
}

// ThreadSanitizer pauses a second at every exit of its own; the time to the
// end measured here is the program's.
qelo::testing::ProcessOptions withoutSanitizerExitPause() {
  qelo::testing::ProcessOptions options;
  const char* tsan = std::getenv("TSAN_OPTIONS");
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
  return options;
}

// Reads frames until stdout ends; true when they are all whole replies with
// ids 0, 1, 2, ... (count returned in n).
bool wholeRepliesInOrder(AudioProcess& p, int& n) {
  n = 0;
  while (auto reply = p.readReply(2s)) {
    if (reply->value("id", -1) != n) return false;
    ++n;
  }
  return p.stdoutEnds(0ms);
}

}  // namespace

// The parent stops reading: the replies fill the pipe and control waits in a
// write. A termination signal or the end of input still ends the process,
// within 2 s and with status 0, while nobody reads.
TEST(ControlProcess, AParentThatDoesNotReadCannotKeepTheProcessAlive) {
  for (const char* how : {"SIGTERM", "SIGINT", "end of input"}) {
    SCOPED_TRACE(how);
    AudioProcess p(withoutSanitizerExitPause());
    ASSERT_TRUE(p.write(flood()));
    std::this_thread::sleep_for(300ms);  // long enough to fill the pipe
    const auto told = std::chrono::steady_clock::now();
    if (std::string(how) == "SIGTERM")
      p.signal(SIGTERM);
    else if (std::string(how) == "SIGINT")
      p.signal(SIGINT);
    else
      p.closeStdin();
    EXPECT_EQ(p.waitExit(3s), ExitStatus::exitedWith(0));
    EXPECT_LT(std::chrono::steady_clock::now() - told, 2s);
  }
}

// A signal that comes while a command is being handled (here: while its reply
// waits for the pipe) takes effect right after that reply: what the parent
// then reads are whole replies in order, and no later line is answered.
TEST(ControlProcess, ASignalDuringACommandTakesEffectRightAfterItsReply) {
  AudioProcess p;
  ASSERT_TRUE(p.write(flood()));
  std::this_thread::sleep_for(300ms);
  p.signal(SIGTERM);
  int answered = 0;
  EXPECT_TRUE(wholeRepliesInOrder(p, answered));
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kFloodLines);
  EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p.stderrUntilClosed(), "");
}

// A parent may hand over a non-blocking pipe: a full pipe then means "wait",
// not "the parent is gone".
TEST(ControlProcess, ANonBlockingStdoutIsWaitedFor) {
  qelo::testing::ProcessOptions options;
  options.nonBlockingStdout = true;
  AudioProcess p(options);
  ASSERT_TRUE(p.write(flood()));
  std::this_thread::sleep_for(300ms);  // the pipe fills; writes meet EAGAIN
  for (int i = 0; i < kFloodLines; ++i) {
    auto reply = p.readReply();
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(reply->value("id", -1), i);
  }
  EXPECT_EQ(finish(p), "");
}
