// SPDX-License-Identifier: MIT
// Window titles as the real binary lists them, on a virtual X display: the
// server's word on who made a window, and a display that stalls or never
// answers costing a listing its titles, not its answer.

#include <gtest/gtest.h>

#include <iostream>

#include "audio/tests/support/xvfb_display.h"
#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

using qelo::testing::ExitStatus;
using qelo::testing::SilentDisplay;
using qelo::testing::XClient;
using qelo::testing::XvfbTest;

const std::string kStalled = "did not answer within";
const std::string kAnswersAgain = "answers again";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WindowTitlesTest : public XvfbTest {
 protected:
  void SetUp() override {
    if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
    XvfbTest::SetUp();
  }
};

// pw-record has no windows of its own, so it is listed with its parent's
// titles, unless a window claiming its pid is believed.
TEST_F(WindowTitlesTest, AClaimIsNotBelievedAndAGrabCostsTheTitlesNotTheAnswer) {
  auto owner = openWindows({"n:Weekly sync", "--", "pw-record", "/dev/null"});
  ASSERT_GT(owner.child, 0);
  XClient stranger;
  ASSERT_TRUE(stranger.ok());
  stranger.window("Forged", uint32_t(owner.child));

  AudioProcess audio;
  Stream s;
  int id = 0;
  json entry = listedEntry(audio, s, owner.child, id);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["windowTitles"], json{"Weekly sync"});

  XClient grabber;
  ASSERT_TRUE(grabber.ok());
  // Held until the listings are done (at most 20 s, should they wait for it).
  grabber.grab(20s);
  // Every listing during the grab is answered while the grab still holds.
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    auto reply = command(audio, s, {{"id", ++id}, {"cmd", "processes"}}, 4s);
    auto took = Clock::now() - started;
    ASSERT_TRUE(reply) << "no answer during the grab";
    std::cout << "\"processes\" under a grab answered in "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << " ms\n";
    bool seen = false;
    for (const auto& e : (*reply)["processes"]) {
      if (e["pid"] == owner.child) {
        seen = true;
        EXPECT_EQ(e["windowTitles"], json::array());
      }
    }
    EXPECT_TRUE(seen) << reply->dump();
  }
  grabber.stopGrab();

  entry = listedEntry(audio, s, owner.child, id);
  EXPECT_EQ(entry["windowTitles"], json{"Weekly sync"});
  audio.closeStdin();
  EXPECT_EQ(audio.waitExit(), ExitStatus::exitedWith(0));
  const std::string err = audio.stderrUntilClosed();
  EXPECT_EQ(count(err, kStalled), 1u) << err;
  EXPECT_EQ(count(err, kAnswersAgain), 1u) << err;
}

TEST_F(WindowTitlesTest, ADisplayThatNeverAnswersCostsTheTitlesAndOneLogLine) {
  auto owner = openWindows({"n:Weekly sync", "--", "pw-record", "/dev/null"});
  ASSERT_GT(owner.child, 0);
  SilentDisplay silent(SilentDisplay::Kind::kAbstract);
  ASSERT_FALSE(silent.name().empty()) << "no free display number";

  ProcessOptions options;
  options.env["DISPLAY"] = silent.name();
  AudioProcess audio(options);
  Stream s;
  int id = 0;
  json entry = listedEntry(audio, s, owner.child, id);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["windowTitles"], json::array());
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    auto reply = command(audio, s, {{"id", ++id}, {"cmd", "processes"}}, 4s);
    auto took = Clock::now() - started;
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    std::cout << "\"processes\" with a silent display answered in "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << " ms\n";
  }
  audio.closeStdin();
  EXPECT_EQ(audio.waitExit(), ExitStatus::exitedWith(0));
  const std::string err = audio.stderrUntilClosed();
  EXPECT_EQ(count(err, kStalled), 1u) << err;
}

}  // namespace
}  // namespace qelo::e2e
