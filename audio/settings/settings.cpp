// SPDX-License-Identifier: MIT
#include "audio/settings/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "audio/base/host_time.h"

namespace qelo::settings {

std::function<int32_t(int32_t)> responsiblePid;
decltype(platform::ConsentService::preflight) tccPreflight;
decltype(platform::ConsentService::request) tccRequest;
std::string grantMarker;
std::unique_ptr<dispatch::SerialQueue> control;

namespace {

constexpr const char* kMarkerName = "system-audio-granted";

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";  // no home at all: an absolute path still beats one relative to wherever we started
}

}  // namespace

std::string computeGrantMarker() {
  if (const char* dir = std::getenv("QELO_AUDIO_STATE_DIR")) {
    std::string d = dir;
    // An empty value names the working directory, not the file-system root.
    if (d.empty()) return kMarkerName;
    if (d.back() != '/') d.push_back('/');
    return d + kMarkerName;
  }
  // A relative XDG_STATE_HOME is to be ignored, like an unset one: it would
  // follow the working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    std::string d = xdg;
    if (d.back() != '/') d.push_back('/');
    return d + "qelo-audio/" + kMarkerName;
  }
  std::string home = homeDirectory();
  if (home.back() != '/') home.push_back('/');
  return home + ".local/state/qelo-audio/" + kMarkerName;
}

void initSettings() {
  platform::Platform& p = platform::current();
  base::timebase = p.clock().timebase();
  responsiblePid = p.responsiblePidFunction();
  platform::ConsentService consent = p.loadConsentService();
  tccPreflight = std::move(consent.preflight);
  tccRequest = std::move(consent.request);
  grantMarker = computeGrantMarker();
  control = std::make_unique<dispatch::SerialQueue>("qelo-audio.control");
}

}  // namespace qelo::settings
