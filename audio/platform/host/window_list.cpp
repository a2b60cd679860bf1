// SPDX-License-Identifier: MIT
#include "audio/platform/host/window_list.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/base/line_text.h"

namespace qelo::platform::host {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

template <typename T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

std::string latin1ToUTF8(const char* bytes, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Bottom to top. Without an EWMH window manager there are no frames around
// the clients, so the root's children in server stacking order serve.
std::vector<xcb_window_t> stacking(xcb_connection_t* c, xcb_ewmh_connection_t& ewmh, int screen) {
  std::vector<xcb_window_t> windows;
  xcb_ewmh_get_windows_reply_t list;
  if (xcb_ewmh_get_client_list_stacking_reply(&ewmh, xcb_ewmh_get_client_list_stacking_unchecked(&ewmh, screen), &list,
                                              nullptr)) {
    windows.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
    return windows;
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree_unchecked(c, ewmh.screens[screen]->root), nullptr));
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }
  return windows;
}

}  // namespace

std::optional<nlohmann::json> x11WindowList() { return x11WindowList(""); }

std::optional<nlohmann::json> x11WindowList(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return std::nullopt;
  int screen = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(name, &screen));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return std::nullopt;

  xcb_ewmh_connection_t ewmh;
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return std::nullopt;
  std::unique_ptr<xcb_ewmh_connection_t, void (*)(xcb_ewmh_connection_t*)> atoms(&ewmh, xcb_ewmh_connection_wipe);
  if (screen < 0 || screen >= ewmh.nb_screens) return std::nullopt;

  std::vector<xcb_window_t> windows = stacking(c, ewmh, screen);

  // Every question about every window goes out before the first answer is
  // read: one round trip for the whole list instead of four per window.
  struct Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t pid, netName, wmName;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    pending.push_back({xcb_get_window_attributes_unchecked(c, w), xcb_ewmh_get_wm_pid_unchecked(&ewmh, w),
                       xcb_ewmh_get_wm_name_unchecked(&ewmh, w),
                       xcb_get_property_unchecked(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096)});
  }

  auto list = nlohmann::json::array();
  std::vector<nlohmann::json> backToFront;
  for (const Pending& p : pending) {
    // Every reply is collected, used or not, so none is left queued.
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
    uint32_t pid = 0;
    bool hasPid = xcb_ewmh_get_wm_pid_reply(&ewmh, p.pid, &pid, nullptr);
    std::string title;
    xcb_ewmh_get_utf8_strings_reply_t netName;
    if (xcb_ewmh_get_wm_name_reply(&ewmh, p.netName, &netName, nullptr)) {
      title.assign(netName.strings, netName.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&netName);
    }
    Reply<xcb_get_property_reply_t> wmName(xcb_get_property_reply(c, p.wmName, nullptr));
    if (title.empty() && wmName && wmName->format == 8) {
      auto* bytes = static_cast<const char*>(xcb_get_property_value(wmName.get()));
      auto n = static_cast<size_t>(xcb_get_property_value_length(wmName.get()));
      // STRING is Latin-1; UTF8_STRING and the ASCII part of COMPOUND_TEXT pass as they are.
      title = wmName->type == XCB_ATOM_STRING ? latin1ToUTF8(bytes, n) : std::string(bytes, n);
    }
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !hasPid) continue;
    backToFront.push_back({{"name", base::replaceInvalidUTF8(title)}, {"ownerPid", static_cast<int32_t>(pid)}});
  }
  if (xcb_connection_has_error(c)) return std::nullopt;
  for (auto it = backToFront.rbegin(); it != backToFront.rend(); ++it) list.push_back(std::move(*it));
  return list;
}

}  // namespace qelo::platform::host
