// SPDX-License-Identifier: MIT
#pragma once

// Window titles on Linux come from the X11 display: on a Wayland desktop the
// XWayland clients are visible this way, native Wayland windows are not.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qelo::platform::host {

// The viewable client windows of the display named by DISPLAY, front to
// back, as objects {"ownerPid": number, "name": string}; windows without
// _NET_WM_PID are left out, an untitled one has the name "". Absent when no
// display can be reached.
std::optional<nlohmann::json> x11WindowList();

// The same for a named display ("" means DISPLAY).
std::optional<nlohmann::json> x11WindowList(const std::string& display);

}  // namespace qelo::platform::host
