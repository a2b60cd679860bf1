// qelo-audio as its parent sees it: bytes on stdin, frames on stdout,
// diagnostic lines on stderr, and how the process ends.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "audio/tests/process_harness.h"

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
  ASSERT_TRUE(p.write("{\"id\":\"7\",\"cmd\":\"x\"}\n{\"id\":7,\"cmd\":\"x\"}\n{\"id\":{\"n\":1},\"cmd\":\"x\"}\n"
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
