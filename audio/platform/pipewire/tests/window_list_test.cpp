// SPDX-License-Identifier: MIT
// Window titles from a virtual X display (Xvfb), and through the listing of
// input processes against the private PipeWire session.

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "audio/base/frames.h"
#include "audio/discovery/input_processes.h"
#include "audio/platform/pipewire/pipewire_platform.h"
#include "audio/platform/pipewire/tests/pw_test_support.h"
#include "audio/platform/pipewire/window_list.h"

namespace qelo::platform::pipewire {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

// A process started with pipes on stdin and stdout; killed and reaped when it goes.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Piped() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;
  pid_t pid() const { return pid_; }

  // Up to the next line feed, or nothing after the timeout or at the end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char c;
      if (read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// One X display of our own per test.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs it)";
    // -displayfd 1: the server picks a free display and writes its number once it accepts clients.
    xvfb_ = std::make_unique<Piped>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
    auto number = xvfb_->readLine(10s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    display_ = ":" + *number;
    const char* old = std::getenv("DISPLAY");
    if (old) oldDisplay_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    if (oldDisplay_) {
      setenv("DISPLAY", oldDisplay_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  struct Owner {
    std::unique_ptr<Piped> process;
    pid_t child = 0;
    std::vector<xcb_window_t> windows;
  };
  // The helper with the given window specs and command; its windows are up on return.
  Owner openWindows(std::vector<std::string> specs) {
    specs.insert(specs.begin(), QELO_WINDOW_OWNER);
    Owner owner;
    owner.process = std::make_unique<Piped>(specs);
    auto line = owner.process->readLine(10s);
    EXPECT_TRUE(line) << "the window owner did not get ready";
    std::istringstream words(line.value_or(""));
    std::string ready;
    words >> ready >> owner.child;
    for (xcb_window_t w; words >> w;) owner.windows.push_back(w);
    return owner;
  }

  // The titles of one owner's windows in list order.
  static std::vector<std::string> titlesOf(const nlohmann::json& list, pid_t pid) {
    std::vector<std::string> out;
    for (const auto& w : list) {
      if (w.at("ownerPid").get<int32_t>() == pid) out.push_back(w.at("name").get<std::string>());
    }
    return out;
  }

  std::unique_ptr<Piped> xvfb_;
  std::string display_;
  std::optional<std::string> oldDisplay_;
};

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
    EXPECT_FALSE(PipewirePlatform().windowList()) << (display ? display : "(unset)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  if (saved) {
    setenv("DISPLAY", saved->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// A process that records but has no windows of its own (pw-record, started by
// the window owner) is listed with its parent's titles: untitled windows left
// out, repeated titles once, front to back, invalid bytes replaced.
TEST_F(XvfbTest, InputProcessWithoutWindowsIsListedWithItsParentsTitles) {
  if (!std::getenv("QELO_PIPEWIRE_SESSION")) GTEST_SKIP() << "needs scripts/pipewire-session.sh (scripts/test.sh)";
  auto owner = openWindows({"n:Weekly sync", "n:", "n:Notes \xFF", "n:Weekly sync", "--", "pw-record", "/dev/null"});
  ASSERT_GT(owner.child, 0);
  platform::install(std::make_unique<PipewirePlatform>());
  nlohmann::json entry;
  bool listed = waitFor(
      [&] {
        for (const auto& e : discovery::inputProcesses()) {
          if (e.at("pid") == owner.child) entry = e;
        }
        return !entry.is_null();
      },
      10s);
  auto reply = base::encodeJSON({{"id", 1}, {"ok", true}, {"processes", {entry}}});
  platform::uninstall();
  ASSERT_TRUE(listed) << "pw-record never showed up as an input process";
  EXPECT_EQ(entry.at("name"), "pw-cat");  // pw-record is a link to it
  EXPECT_EQ(entry.at("windowTitles"), (nlohmann::json{"Weekly sync", "Notes \xEF\xBF\xBD"}));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"windowTitles\":[\"Weekly sync\",\"Notes \xEF\xBF\xBD\"]"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace qelo::platform::pipewire
