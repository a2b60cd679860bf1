// SPDX-License-Identifier: MIT
// Window titles through the listing of input processes against the private
// PipeWire session, on a virtual X display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/base/frames.h"
#include "audio/discovery/input_processes.h"
#include "audio/tests/support/xvfb_display.h"
#include "audio/platform/pipewire/pipewire_platform.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::platform::pipewire {
namespace {

using namespace std::chrono_literals;
using qelo::testing::waitFor;
using qelo::testing::XvfbTest;

// The entry the listing of input processes gives pid, once it shows up
// (within 10 s); null if it never does.
nlohmann::json listedEntry(pid_t pid) {
  platform::install(makePlatform());
  nlohmann::json entry;
  waitFor(
      [&] {
        for (const auto& e : discovery::inputProcesses()) {
          if (e.at("pid") == pid) entry = e;
        }
        return !entry.is_null();
      },
      10s);
  platform::uninstall();
  return entry;
}

// A process that records but has no windows of its own (pw-record, started by
// the window owner) is listed with its parent's titles: untitled windows left
// out, repeated titles once, front to back, invalid bytes replaced.
TEST_F(XvfbTest, InputProcessWithoutWindowsIsListedWithItsParentsTitles) {
  if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
  auto owner = openWindows({"n:Weekly sync", "n:", "n:Notes \xFF", "n:Weekly sync", "--", "pw-record", "/dev/null"});
  ASSERT_GT(owner.child, 0);
  const nlohmann::json entry = listedEntry(owner.child);
  ASSERT_FALSE(entry.is_null()) << "pw-record never showed up as an input process";
  auto reply = base::encodeJSON({{"id", 1}, {"ok", true}, {"processes", {entry}}});
  EXPECT_EQ(entry.at("name"), "pw-cat");  // pw-record is a link to it
  EXPECT_EQ(entry.at("windowTitles"), (nlohmann::json{"Weekly sync", "Notes \xEF\xBF\xBD"}));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"windowTitles\":[\"Weekly sync\",\"Notes \xEF\xBF\xBD\"]"), std::string::npos) << *reply;
}

// A process whose windows have long titles, and many: its recording child is
// listed with at most 16 of them, each cut to 1 KiB.
TEST_F(XvfbTest, AnInputProcessIsListedWithCappedTitles) {
  if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
  // Listed front to back: the window opened last comes first.
  std::vector<std::string> args;
  for (int i = 0; i < 30; ++i) args.push_back("n:window " + std::to_string(i));
  args.insert(args.end(), {"n:" + std::string(100 << 10, 'x'), "--", "pw-record", "/dev/null"});
  auto owner = openWindows(args);
  ASSERT_GT(owner.child, 0);
  const nlohmann::json entry = listedEntry(owner.child);
  ASSERT_FALSE(entry.is_null()) << "pw-record never showed up as an input process";
  std::vector<std::string> expected = {std::string(1024, 'x')};
  for (int i = 29; expected.size() < 16; --i) expected.push_back("window " + std::to_string(i));
  EXPECT_EQ(entry.at("windowTitles").get<std::vector<std::string>>(), expected);
}

}  // namespace
}  // namespace qelo::platform::pipewire
