// SPDX-License-Identifier: MIT
#include "audio/permissions/permissions.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "audio/settings/settings.h"
#include "audio/platform/platform.h"
#include "audio/sources/system_tap.h"

namespace qelo::permissions {

namespace {

bool markerExists() {
  struct stat st {};
  return ::stat(settings::grantMarker.c_str(), &st) == 0;
}

// Creates the directories of path that are missing, each readable by its owner
// alone: what is kept there says what this user let the program record. Those
// that exist keep their mode. Failures show in the marker's own creation.
void makePrivateDirectories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) ::chmod(partial.c_str(), 0700);  // whatever the umask
  }
}

// The probe runs on a thread of its own: it sleeps while its tap runs and must
// not hold up the control queue.
void runProbe(std::function<void()> done) {
  std::thread([done = std::move(done)] {
    auto tap = sources::SystemTap::withSink([](const platform::PcmBuffer&) {});
    if (!tap->start({})) std::this_thread::sleep_for(std::chrono::duration<double>(probeSeconds));
    tap->stop();
    done();
  }).detach();
}

}  // namespace

std::string microphoneStatus() {
  switch (platform::current().microphoneAuthorization()) {
    case platform::kAuthorizationRestricted:
    case platform::kAuthorizationDenied:
      return "denied";
    case platform::kAuthorizationAuthorized:
      return "granted";
    default:
      return "prompt";
  }
}

std::string systemAudioStatus() {
  if (!platform::current().processTapsSupported()) return "unsupported";
  if (settings::tccPreflight) {
    int32_t answer = settings::tccPreflight(settings::audioCaptureService);
    if (answer == 0) return "granted";
    if (answer == 1) return "denied";
  }
  return markerExists() ? "granted" : "prompt";
}

nlohmann::json permissions() {
  return {{"microphone", microphoneStatus()}, {"ok", true}, {"systemAudio", systemAudioStatus()}};
}

void rememberSystemAudioGrant() {
  if (markerExists()) return;
  std::filesystem::path marker(settings::grantMarker);
  if (marker.has_parent_path()) makePrivateDirectories(marker.parent_path());
  std::ofstream(marker, std::ios::binary | std::ios::app);
}

void requestMicrophone(std::function<void()> done) {
  auto& p = platform::current();
  if (p.microphoneAuthorization() != platform::kAuthorizationNotDetermined) {
    done();
    return;
  }
  p.requestMicrophoneAccess([done = std::move(done)](bool) { done(); });
}

void requestSystemAudio(std::function<void()> done) {
  if (!platform::current().processTapsSupported() || systemAudioStatus() != "prompt") {
    done();
    return;
  }
  if (settings::tccRequest) {
    settings::tccRequest(settings::audioCaptureService, [done = std::move(done)](bool) { done(); });
    return;
  }
  runProbe(std::move(done));
}

}  // namespace qelo::permissions
