// SPDX-License-Identifier: MIT
// Process information: /proc and the X11 display, shared with other backends.

#include <unistd.h>

#include "audio/platform/host/proc_info.h"
#include "audio/platform/host/window_list.h"
#include "audio/platform/pipewire/pipewire_platform.h"

namespace qelo::platform::pipewire {

std::optional<uint32_t> PipewirePlatform::parentPid(int32_t pid) { return host::parentPid(pid); }

std::optional<std::string> PipewirePlatform::executablePath(int32_t pid) { return host::executablePath(pid); }

std::optional<std::string> PipewirePlatform::processName(int32_t pid) { return host::processName(pid); }

std::optional<nlohmann::json> PipewirePlatform::windowList() { return host::x11WindowList(); }

int32_t PipewirePlatform::ownPid() { return int32_t(getpid()); }

}  // namespace qelo::platform::pipewire
