// SPDX-License-Identifier: MIT
#pragma once

// Window titles on Linux come from the X11 display: on a Wayland desktop the
// XWayland clients are visible this way, native Wayland windows are not.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qelo::platform::host {

// The viewable client windows of the display named by DISPLAY, front to
// back, as objects {"ownerPid": number, "name": string}; an untitled one has
// the name "". A window counts only with a _NET_WM_PID, and, when the server
// can tell the pid of each client (X-Resource 1.2), only when that is the pid
// of the client that made it. Absent when no display can be reached, or when
// it has not answered within 250 ms (from connecting to the last reply): a
// grabbed or silent server costs the titles, never more time.
std::optional<nlohmann::json> x11WindowList();

// The same for a named display ("" means DISPLAY).
std::optional<nlohmann::json> x11WindowList(const std::string& display);

}  // namespace qelo::platform::host
