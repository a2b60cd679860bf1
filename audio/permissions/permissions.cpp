// SPDX-License-Identifier: MIT
#include "audio/permissions/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "audio/base/log.h"
#include "audio/base/unique_fd.h"
#include "audio/dispatch/thread_name.h"

#include "audio/settings/settings.h"
#include "audio/platform/platform.h"
#include "audio/sources/system_tap.h"

namespace qelo::permissions {

namespace {

// Only a regular file under the marker's name is the marker: a link or a
// FIFO put there by someone else is not (and gives way to a marker when one
// is made).
bool markerExists() {
  struct stat st {};
  return ::lstat(settings::grantMarker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using Descriptor = base::UniqueFd;

// Creates the empty file `name` in the directory `dir` unless it is one
// already, without ever opening what is there: O_EXCL creates a new file or
// fails, and never follows a link, so neither a link's target nor a FIFO is
// touched. What holds the name otherwise is replaced by a marker made under
// a name of its own and renamed over it. The reason when it cannot be made.
std::optional<std::string> makeMarker(const std::filesystem::path& dir, const std::string& name) {
  auto failure = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Descriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (folder.get() < 0) return failure("its directory");
  if (Descriptor file(::openat(folder.get(), name.c_str(), kCreate, 0666)); file.get() >= 0) return std::nullopt;
  if (errno != EEXIST) return failure("create");
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
  // A name nobody else is likely to hold; O_EXCL makes sure, and another try
  // follows a name taken already.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temporary =
        "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" + std::to_string(attempt);
    if (Descriptor file(::openat(folder.get(), temporary.c_str(), kCreate, 0666)); file.get() < 0) {
      if (errno == EEXIST) continue;
      return failure("create");
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0) return std::nullopt;
    auto reason = failure("replace what holds its name");
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return reason;
  }
  return "create: no free temporary name";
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
    dispatch::nameThisThread("probe");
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
    // An undecided user and any value not listed above both read as prompt.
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
  if (auto reason = makeMarker(marker.parent_path(), marker.filename().string()))
    base::log("system-audio grant not remembered: " + settings::grantMarker + ": " + *reason);
}

void requestMicrophone(std::function<void()> done) {
  auto& p = platform::current();
  // Once decided there is nothing to ask, so done runs on the caller's thread before the return.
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
