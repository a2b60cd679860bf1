// SPDX-License-Identifier: MIT
// Window titles from a virtual X display (Xvfb).

#include "audio/platform/host/window_list.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "audio/platform/host/tests/xvfb_display.h"

namespace qelo::platform::host {
namespace {

using namespace std::chrono_literals;
using testing::XvfbTest;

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
