// SPDX-License-Identifier: MIT
// Window titles from a virtual X display (Xvfb).

#include "audio/platform/host/window_list.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <iostream>

#include "audio/tests/support/wait_for.h"
#include "audio/tests/support/xvfb_display.h"

namespace qelo::platform::host {
namespace {

using namespace std::chrono_literals;
using qelo::testing::SilentDisplay;
using qelo::testing::waitFor;
using qelo::testing::XClient;
using qelo::testing::XvfbTest;
using Clock = std::chrono::steady_clock;

size_t entriesIn(const char* directory) {
  size_t n = 0;
  if (DIR* d = opendir(directory)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::vector<std::string> allTitles(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.at("name").get<std::string>());
  return out;
}

TEST_F(XvfbTest, ViewableWindowsWithAPidFrontToBackAndTitlesAsUTF8) {
  // Without a window manager the newest window is on top.
  auto owner = openWindows(
      {"n:Call \xE2\x80\x94 \xC3\x9Cn\xC3\xAF", "n:", "h:Hidden", "p:No pid", "l:Caf\xE9", "n:Bad \xFF title"});
  auto list = x11WindowList();
  ASSERT_TRUE(list);
  EXPECT_EQ(
      titlesOf(*list, owner.process->pid()),
      (std::vector<std::string>{"Bad \xEF\xBF\xBD title", "Caf\xC3\xA9", "", "Call \xE2\x80\x94 \xC3\x9Cn\xC3\xAF"}));
  for (const auto& w : *list) EXPECT_NE(w.at("name"), "No pid");
}

TEST_F(XvfbTest, FollowsTheWindowManagersStackingOrder) {
  auto owner = openWindows({"n:A", "n:B", "n:C"});
  ASSERT_EQ(owner.windows.size(), 3u);
  // Play the window manager: its stacking list, bottom to top, is C A B.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const char name[] = "_NET_CLIENT_LIST_STACKING";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  ASSERT_TRUE(atom);
  xcb_window_t stacking[] = {owner.windows[2], owner.windows[0], owner.windows[1]};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom->atom,
                      XCB_ATOM_WINDOW, 32, 3, stacking);
  free(atom);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  auto list = x11WindowList();
  ASSERT_TRUE(list);
  EXPECT_EQ(titlesOf(*list, owner.process->pid()), (std::vector<std::string>{"B", "A", "C"}));
}

// Any client can write any pid on its window; the server knows whose
// connection made it.
TEST_F(XvfbTest, AWindowCountsOnlyForThePidOfTheClientThatMadeIt) {
  auto call = openWindows({"n:Weekly sync"});
  const auto callPid = uint32_t(call.process->pid());
  const auto self = uint32_t(getpid());
  XClient stranger, leaver;
  ASSERT_TRUE(stranger.ok() && leaver.ok());
  struct Case {
    const char* title;
    XClient& client;
    uint32_t claimed;
    bool listed;
  };
  const Case cases[] = {
      {"Own pid", stranger, self, true},
      {"The call's pid", stranger, callPid, false},
      {"Pid 1", stranger, 1, false},
      // Its client is gone, but the server keeps what it knew of it with its windows.
      {"Left behind with the call's pid", leaver, callPid, false},
      {"Left behind with its own pid", leaver, self, true},
  };
  for (const Case& c : cases) c.client.window(c.title, c.claimed);
  leaver.retainWindows();
  leaver.disconnect();

  auto list = x11WindowList();
  ASSERT_TRUE(list);
  EXPECT_EQ(titlesOf(*list, call.process->pid()), std::vector<std::string>{"Weekly sync"});
  const auto titles = allTitles(*list);
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(titles.begin(), titles.end(), c.title), c.listed ? 1 : 0) << c.title;
  }
}

// A grab makes the server serve no one else, new connections included.
TEST_F(XvfbTest, AGrabbedServerGivesNoListInsteadOfWaiting) {
  auto owner = openWindows({"n:Weekly sync"});
  XClient grabber;
  ASSERT_TRUE(grabber.ok());
  grabber.grab(5s);
  auto started = Clock::now();
  auto list = x11WindowList();
  auto took = Clock::now() - started;
  grabber.stopGrab();
  std::cout << "listing under a grab answered in "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << " ms\n";
  // Had it waited for the grab to end, it would have the list.
  EXPECT_FALSE(list);
  EXPECT_LT(took, 5s);

  list = x11WindowList();
  ASSERT_TRUE(list) << "no list once the grab has ended";
  EXPECT_EQ(titlesOf(*list, owner.process->pid()), std::vector<std::string>{"Weekly sync"});
}

class XvfbOnTcpTest : public XvfbTest {
 protected:
  void SetUp() override { startServer(true); }
};

// Whatever way the display is named, the same windows; and a client over
// TCP, whose pid the server cannot know, vouches for none of its windows.
TEST_F(XvfbOnTcpTest, EveryFormOfTheDisplaysNameReachesItAndARemoteClientIsNotBelieved) {
  if (HasFatalFailure()) return;
  auto owner = openWindows({"n:Weekly sync"});
  XClient remote(("127.0.0.1:" + number_).c_str());
  ASSERT_TRUE(remote.ok());
  remote.window("Over TCP", uint32_t(getpid()));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (const std::string& name :
       {":" + number_, ":" + number_ + ".0", "unix:" + number_, "unix/:" + number_, "localhost:" + number_,
        "127.0.0.1:" + number_, "tcp/localhost:" + number_, "[::1]:" + number_, std::string(host) + ":" + number_}) {
    auto list = x11WindowList(name);
    ASSERT_TRUE(list) << name;
    EXPECT_EQ(allTitles(*list), std::vector<std::string>{"Weekly sync"}) << name;
    EXPECT_EQ(titlesOf(*list, owner.process->pid()), std::vector<std::string>{"Weekly sync"}) << name;
  }
  for (const std::string& name : {"nosuchprotocol/:" + number_, std::string("unix"), "/tmp/.X11-unix/X" + number_,
                                  "qelo-no-such-host.invalid:" + number_}) {
    EXPECT_FALSE(x11WindowList(name)) << name;
  }
}

// An authority file holding one MIT-MAGIC-COOKIE-1 for every display.
class XvfbWithCookieTest : public XvfbTest {
 protected:
  void SetUp() override {
    char path[] = "/tmp/qelo-xauth-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    authority_ = path;
    auto field = [](const std::string& bytes) {
      return std::string{char(bytes.size() >> 8), char(bytes.size() & 0xFF)} + bytes;
    };
    std::string cookie;
    for (int i = 0; i < 16; ++i) cookie.push_back(char(rand() & 0xFF));
    // Family "wild", any address, any display number.
    const std::string entry =
        std::string{'\xFF', '\xFF'} + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
    ASSERT_EQ(write(fd, entry.data(), entry.size()), ssize_t(entry.size()));
    close(fd);
    empty_ = authority_ + ".empty";
    close(open(empty_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    const char* old = std::getenv("XAUTHORITY");
    if (old) oldAuthority_ = old;
    setenv("XAUTHORITY", authority_.c_str(), 1);
    startServer(false, authority_);
  }
  void TearDown() override {
    XvfbTest::TearDown();
    if (oldAuthority_) {
      setenv("XAUTHORITY", oldAuthority_->c_str(), 1);
    } else {
      unsetenv("XAUTHORITY");
    }
    unlink(authority_.c_str());
    unlink(empty_.c_str());
  }
  std::string authority_, empty_;
  std::optional<std::string> oldAuthority_;
};

TEST_F(XvfbWithCookieTest, TheCookieOfTheAuthorityFileIsShown) {
  if (HasFatalFailure()) return;
  auto owner = openWindows({"n:Weekly sync"});
  auto list = x11WindowList();
  ASSERT_TRUE(list);
  EXPECT_EQ(titlesOf(*list, owner.process->pid()), std::vector<std::string>{"Weekly sync"});
  // Without it the server refuses.
  setenv("XAUTHORITY", empty_.c_str(), 1);
  EXPECT_FALSE(x11WindowList());
}

TEST(WindowList, ADisplayThatNeverAnswersGivesNoListAndLeavesNothingBehind) {
  for (auto kind : {SilentDisplay::Kind::kAbstract, SilentDisplay::Kind::kFile, SilentDisplay::Kind::kTcp}) {
    SilentDisplay silent(kind);
    ASSERT_FALSE(silent.name().empty()) << "no free display number";
    const size_t threads = entriesIn("/proc/self/task"), fds = entriesIn("/proc/self/fd");
    for (int i = 0; i < 3; ++i) {
      auto started = Clock::now();
      EXPECT_FALSE(x11WindowList(silent.name())) << silent.name();
      auto took = Clock::now() - started;
      EXPECT_LT(took, 5s);
      std::cout << silent.name() << " answered in "
                << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << " ms\n";
    }
    // No more than before (a resolver thread of an earlier test may have ended
    // meanwhile). A joined thread is still listed while the kernel finishes its
    // exit, which a loaded machine can stretch: the count must come down, not
    // be down at once.
    EXPECT_TRUE(waitFor([&] { return entriesIn("/proc/self/task") <= threads; }, 5s))
        << entriesIn("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_LE(entriesIn("/proc/self/fd"), fds);
  }
}

TEST(WindowList, AbsentWithoutAReachableDisplay) {
  const char* old = std::getenv("DISPLAY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const char* display : {static_cast<const char*>(nullptr), "", ":4711"}) {
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(x11WindowList()) << (display ? display : "(unset)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  if (saved) {
    setenv("DISPLAY", saved->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace qelo::platform::host
