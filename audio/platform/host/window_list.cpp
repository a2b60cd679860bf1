// SPDX-License-Identifier: MIT
#include "audio/platform/host/window_list.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/base/line_text.h"
#include "audio/base/log.h"
#include "audio/platform/host/x11_connection.h"

namespace qelo::platform::host {

namespace {

// The listing answers within this, whatever the server does.
constexpr std::chrono::milliseconds kListingTime(250);
// Property lengths are counted in 32-bit units. A desktop has a few dozen
// windows and titles of a few dozen bytes; these only bound a hostile one.
constexpr uint32_t kMostWindows = 4096;
constexpr uint32_t kTitleUnits = 4096;  // 16 KiB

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

// A title cut at the read limit loses its last, incomplete character rather
// than ending in a replacement mark.
void dropCutCharacter(std::string& text) {
  size_t lead = text.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    auto c = static_cast<unsigned char>(text[--lead]);
    if ((c & 0xC0) != 0x80) {
      size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (text.size() - lead < needed) text.resize(lead);
      return;
    }
  }
}

// Runs of listings the server did not answer in time are logged once, when
// they begin, and once more when it answers again.
class StallNotes {
 public:
  void answered(bool inTime) {
    std::lock_guard lock(mutex_);
    if (inTime == !stalled_) return;
    stalled_ = !inTime;
    base::log(inTime ? "window titles: the X display answers again"
                     : "window titles: the X display did not answer within " + std::to_string(kListingTime.count()) +
                           " ms; titles are left out until it does");
  }

 private:
  std::mutex mutex_;
  bool stalled_ = false;
};

StallNotes& stallNotes() {
  static StallNotes notes;
  return notes;
}

// X-Resource 1.2 tells the pid of a local client, as the kernel gave it to
// the server. Without it, a window's _NET_WM_PID is all there is.
bool serverKnowsClientPids(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
  if (!extension || !extension->present) return false;
  Reply<xcb_res_query_version_reply_t> version(
      xcb_res_query_version_reply(c, xcb_res_query_version(c, XCB_RES_MAJOR_VERSION, XCB_RES_MINOR_VERSION), nullptr));
  return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

std::vector<xcb_window_t> lastWindows(const xcb_window_t* windows, size_t n) {
  size_t from = n > kMostWindows ? n - kMostWindows : 0;
  return std::vector<xcb_window_t>(windows + from, windows + n);
}

// Bottom to top. Without an EWMH window manager there are no frames around
// the clients, so the root's children in server stacking order serve.
std::vector<xcb_window_t> stacking(xcb_connection_t* c, xcb_ewmh_connection_t& ewmh, xcb_window_t root) {
  auto ask = [&](uint32_t offset) {
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        c,
        xcb_get_property_unchecked(c, 0, root, ewmh._NET_CLIENT_LIST_STACKING, XCB_ATOM_WINDOW, offset, kMostWindows),
        nullptr));
  };
  Reply<xcb_get_property_reply_t> list = ask(0);
  if (list && list->format == 32 && list->type == XCB_ATOM_WINDOW) {
    // Too long a list: its top end is what is in front.
    if (list->bytes_after > 0) list = ask(list->bytes_after / 4);
    if (list && list->format == 32) {
      return lastWindows(static_cast<const xcb_window_t*>(xcb_get_property_value(list.get())),
                         size_t(xcb_get_property_value_length(list.get())) / 4);
    }
    return {};
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree_unchecked(c, root), nullptr));
  if (!tree) return {};
  return lastWindows(xcb_query_tree_children(tree.get()), size_t(xcb_query_tree_children_length(tree.get())));
}

std::optional<uint32_t> cardinal(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL || xcb_get_property_value_length(reply) < 4) {
    return std::nullopt;
  }
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply));
}

std::optional<uint32_t> clientPid(const xcb_res_query_client_ids_reply_t* reply) {
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) == 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

std::string titleOf(const xcb_get_property_reply_t* netName, const xcb_get_property_reply_t* wmName) {
  std::string title;
  if (netName && netName->format == 8) {
    title.assign(static_cast<const char*>(xcb_get_property_value(netName)),
                 size_t(xcb_get_property_value_length(netName)));
    if (netName->bytes_after > 0) dropCutCharacter(title);
  }
  if (title.empty() && wmName && wmName->format == 8) {
    auto* bytes = static_cast<const char*>(xcb_get_property_value(wmName));
    auto n = size_t(xcb_get_property_value_length(wmName));
    // STRING is Latin-1; UTF8_STRING and the ASCII part of COMPOUND_TEXT pass as they are.
    title = wmName->type == XCB_ATOM_STRING ? latin1ToUTF8(bytes, n) : std::string(bytes, n);
    if (wmName->type != XCB_ATOM_STRING && wmName->bytes_after > 0) dropCutCharacter(title);
  }
  return base::replaceInvalidUTF8(title);
}

std::optional<nlohmann::json> listWindows(X11Connection& connection) {
  xcb_connection_t* c = connection.get();
  xcb_prefetch_extension_data(c, &xcb_res_id);
  xcb_ewmh_connection_t ewmh;
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return std::nullopt;
  std::unique_ptr<xcb_ewmh_connection_t, void (*)(xcb_ewmh_connection_t*)> atoms(&ewmh, xcb_ewmh_connection_wipe);
  const int screen = connection.screen();
  if (screen < 0 || screen >= ewmh.nb_screens) return std::nullopt;

  const bool vouched = serverKnowsClientPids(c);
  if (!vouched && !connection.timedOut()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      base::log(
          "window titles: the X server cannot say which process a window's client is (no X-Resource 1.2); "
          "_NET_WM_PID is taken as it is");
    }
  }
  std::vector<xcb_window_t> windows = stacking(c, ewmh, ewmh.screens[screen]->root);

  // Every question about every window goes out before the first answer is
  // read: one round trip for the whole list instead of five per window.
  struct Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t pid, netName, wmName;
    xcb_res_query_client_ids_cookie_t client;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    Pending p{};
    p.attributes = xcb_get_window_attributes_unchecked(c, w);
    p.pid = xcb_get_property_unchecked(c, 0, w, ewmh._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1);
    p.netName = xcb_get_property_unchecked(c, 0, w, ewmh._NET_WM_NAME, ewmh.UTF8_STRING, 0, kTitleUnits);
    p.wmName = xcb_get_property_unchecked(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleUnits);
    // The server finds the client by the part of the id that names it, so
    // the window itself serves as the client's id.
    xcb_res_client_id_spec_t client{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    if (vouched) p.client = xcb_res_query_client_ids_unchecked(c, 1, &client);
    pending.push_back(p);
  }

  std::vector<nlohmann::json> backToFront;
  for (const Pending& p : pending) {
    if (connection.timedOut()) return std::nullopt;
    // Every reply is collected, used or not, so none is left queued.
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, p.pid, nullptr));
    Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, p.netName, nullptr));
    Reply<xcb_get_property_reply_t> wmName(xcb_get_property_reply(c, p.wmName, nullptr));
    Reply<xcb_res_query_client_ids_reply_t> client(vouched ? xcb_res_query_client_ids_reply(c, p.client, nullptr)
                                                           : nullptr);
    auto claimed = cardinal(pid.get());
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !claimed) continue;
    // Any client can write any pid on its window; the server knows whose
    // connection made it. A client it knows no pid of (one over TCP, say)
    // vouches for nothing.
    if (vouched && clientPid(client.get()) != claimed) continue;
    backToFront.push_back(
        {{"name", titleOf(netName.get(), wmName.get())}, {"ownerPid", static_cast<int32_t>(*claimed)}});
  }
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto list = nlohmann::json::array();
  for (auto it = backToFront.rbegin(); it != backToFront.rend(); ++it) list.push_back(std::move(*it));
  return list;
}

}  // namespace

std::optional<nlohmann::json> x11WindowList() { return x11WindowList(""); }

std::optional<nlohmann::json> x11WindowList(const std::string& display) {
  auto opened = X11Connection::open(display, X11Connection::Clock::now() + kListingTime);
  if (!opened.connection) {
    if (opened.failure == X11Connection::Failure::kTimedOut) stallNotes().answered(false);
    return std::nullopt;
  }
  auto list = listWindows(*opened.connection);
  stallNotes().answered(!opened.connection->timedOut());
  return list;
}

}  // namespace qelo::platform::host
