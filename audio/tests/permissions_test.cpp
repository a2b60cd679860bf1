// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/permissions/permissions.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/sim_fixture.h"

using namespace qelo;
using namespace qelo::platform;
namespace fs = std::filesystem;

namespace {

// Counts calls of done and lets a test wait for the first, bounded.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;

  // The function keeps a bare pointer to this Done, so the Done must outlive the request. It
  // notifies with the mutex held: a waiter cannot leave await and destroy cv while notify_all is
  // still using it.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex);
      ++calls;
      cv.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool await(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return qelo::testing::waitFor(
        mutex, cv, [this] { return calls > 0; }, bound);
  }
};

class Permissions : public qelo::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    char path[] = "/tmp/qelo-permissions-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    root = path;
    // A state directory two levels below one that exists.
    std::optional<std::string> saved;
    if (const char* v = std::getenv("QELO_AUDIO_STATE_DIR")) saved = v;
    ::setenv("QELO_AUDIO_STATE_DIR", (root / "state" / "qelo-audio").c_str(), 1);
    settings::grantMarker = settings::computeGrantMarker();
    if (saved)
      ::setenv("QELO_AUDIO_STATE_DIR", saved->c_str(), 1);
    else
      ::unsetenv("QELO_AUDIO_STATE_DIR");
  }

  void TearDown() override {
    SimTest::TearDown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void putMarker() {
    fs::create_directories(fs::path(settings::grantMarker).parent_path());
    std::ofstream(settings::grantMarker).put('\n');
  }

  // The consent service as the program loads it at start.
  void loadConsent(bool preflight, bool request) {
    sim->setConsentService(preflight, request);
    auto service = sim->loadConsentService();
    settings::tccPreflight = service.preflight;
    settings::tccRequest = service.request;
  }

  fs::path root;
};

}  // namespace

TEST_F(Permissions, MicrophoneStatusWords) {
  const std::pair<int32_t, const char*> cases[] = {
      {kAuthorizationNotDetermined, "prompt"},
      {kAuthorizationRestricted, "denied"},
      {kAuthorizationDenied, "denied"},
      {kAuthorizationAuthorized, "granted"},
      {4, "prompt"},
      {-1, "prompt"},
  };
  for (const auto& [value, word] : cases) {
    SCOPED_TRACE(value);
    sim->setMicrophoneAuthorization(value);
    EXPECT_EQ(permissions::microphoneStatus(), word);
  }
}

TEST_F(Permissions, SystemAudioStatusServiceWinsOverMarker) {
  struct Case {
    bool supported;
    std::optional<int32_t> preflight;  // absent: no consent service
    bool marker;
    const char* word;
  };
  const Case cases[] = {
      {false, 0, false, "unsupported"},
      {false, std::nullopt, true, "unsupported"},
      {true, 0, false, "granted"},
      {true, 1, true, "denied"},
      {true, 2, true, "granted"},
      {true, -1, false, "prompt"},
      {true, std::nullopt, true, "granted"},
      {true, std::nullopt, false, "prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.supported << " " << c.preflight.value_or(99) << " " << c.marker);
    sim->setProcessTapsSupported(c.supported);
    std::string asked;
    settings::tccPreflight = nullptr;
    if (c.preflight) {
      settings::tccPreflight = [&asked, answer = *c.preflight](const std::string& service) {
        asked = service;
        return answer;
      };
    }
    std::error_code ignored;
    fs::remove(settings::grantMarker, ignored);
    if (c.marker) putMarker();
    EXPECT_EQ(permissions::systemAudioStatus(), c.word);
    if (c.supported && c.preflight) {
      EXPECT_EQ(asked, "kTCCServiceAudioCapture");
    }
  }
}

TEST_F(Permissions, AnswerAlwaysCarriesOk) {
  sim->setMicrophoneAuthorization(kAuthorizationDenied);
  settings::tccPreflight = [](const std::string&) { return 1; };
  EXPECT_EQ(permissions::permissions(),
            (nlohmann::json{{"ok", true}, {"microphone", "denied"}, {"systemAudio", "denied"}}));
  sim->setMicrophoneAuthorization(kAuthorizationAuthorized);
  sim->setProcessTapsSupported(false);
  EXPECT_EQ(permissions::permissions(),
            (nlohmann::json{{"ok", true}, {"microphone", "granted"}, {"systemAudio", "unsupported"}}));
}

TEST_F(Permissions, GrantMarkerIsCreatedWithItsDirectoryOnce) {
  ASSERT_FALSE(fs::exists(fs::path(settings::grantMarker).parent_path()));
  EXPECT_EQ(permissions::systemAudioStatus(), "prompt");

  // The directories are the owner's alone, even under a permissive umask.
  const mode_t umaskBefore = ::umask(0);
  auto out = qelo::testing::captureOutput([] { permissions::rememberSystemAudioGrant(); });
  ::umask(umaskBefore);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(settings::grantMarker, (root / "state" / "qelo-audio" / "system-audio-granted").string());
  for (const fs::path& dir : {root / "state", root / "state" / "qelo-audio"})
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  ASSERT_TRUE(fs::is_regular_file(settings::grantMarker));
  EXPECT_EQ(fs::file_size(settings::grantMarker), 0u);
  EXPECT_EQ(permissions::systemAudioStatus(), "granted");

  // Later calls leave an existing marker alone.
  std::ofstream(settings::grantMarker) << "kept";
  permissions::rememberSystemAudioGrant();
  EXPECT_EQ(fs::file_size(settings::grantMarker), 4u);
}

TEST_F(Permissions, UncreatableMarkerCostsOneLineAndIsRetried) {
  std::ofstream(root / "blocker") << "";
  settings::grantMarker = (root / "blocker" / "qelo-audio" / "system-audio-granted").string();
  auto out = qelo::testing::captureOutput([] { permissions::rememberSystemAudioGrant(); });
  EXPECT_EQ(out.err, "qelo-audio: system-audio grant not remembered: " + settings::grantMarker +
                         ": its directory: Not a directory\n");
  EXPECT_EQ(permissions::systemAudioStatus(), "prompt");

  fs::remove(root / "blocker");
  permissions::rememberSystemAudioGrant();
  EXPECT_EQ(permissions::systemAudioStatus(), "granted");
}

// What another program puts under the marker's name is never opened or
// followed: the call returns at once, creates nothing through a link, and
// leaves a real marker in its place. A directory there cannot be replaced:
// one line says so.
TEST_F(Permissions, WhateverHoldsTheMarkersNameIsNeverOpened) {
  const fs::path dir = fs::path(settings::grantMarker).parent_path();
  const fs::path marker = settings::grantMarker;
  const fs::path target = root / "target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool replaced;
    std::function<void()> after = [] {};  // what must hold of the link's target
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, true},
      {"a dangling link", [&] { fs::create_symlink(target, marker); }, true,
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(target))); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }, true},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
         fs::create_symlink(target, marker);
       },
       true, [&] { EXPECT_TRUE(fs::is_fifo(target)); }},
      {"a directory", [&] { fs::create_directory(marker); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::remove(target, ignored);
    fs::create_directories(dir);
    c.plant();
    EXPECT_EQ(permissions::systemAudioStatus(), "prompt");  // no marker yet

    auto made = std::async(std::launch::async, [] {
      return qelo::testing::captureOutput([] { permissions::rememberSystemAudioGrant(); }).err;
    });
    if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "rememberSystemAudioGrant did not return";
      // Let a writer stuck on the FIFO go, so that the test can end.
      if (int fd = ::open(fs::exists(target) ? target.c_str() : marker.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0)
        ::close(fd);
      made.wait();
      continue;
    }
    const std::string err = made.get();
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(marker)), c.replaced);
    EXPECT_EQ(permissions::systemAudioStatus(), c.replaced ? "granted" : "prompt");
    c.after();  // nothing was created through a link, and a link's target kept its kind
    if (c.replaced) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(fs::file_size(marker), 0u);
    } else {
      EXPECT_EQ(err, "qelo-audio: system-audio grant not remembered: " + settings::grantMarker +
                         ": replace what holds its name: Is a directory\n");
    }
    // Only the marker is left: no temporary file stays behind.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == marker.filename() ? 0 : 1;
    EXPECT_EQ(entries, 0u);
  }
}

// A regular file is the marker, whatever it holds: it is never read.
TEST_F(Permissions, AMarkerIsNeverRead) {
  fs::create_directories(fs::path(settings::grantMarker).parent_path());
  std::ofstream(settings::grantMarker).close();
  fs::resize_file(settings::grantMarker, 100'000'000);
  permissions::rememberSystemAudioGrant();
  EXPECT_EQ(permissions::systemAudioStatus(), "granted");
  EXPECT_EQ(fs::file_size(settings::grantMarker), 100'000'000u);
}

// Another program turns the marker's name into a FIFO and back as fast as
// it can while the marker is made: no attempt waits for a FIFO's writer.
TEST_F(Permissions, AMarkerNameFlippingToAFifoNeverHoldsUpItsCreation) {
  const fs::path marker = settings::grantMarker;
  fs::create_directories(marker.parent_path());
  // One FIFO, linked under the marker's name and unlinked again: a writer
  // that waits on it can be let go through the other name.
  const fs::path fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done) {
      ::unlink(marker.c_str());
      ::link(fifo.c_str(), marker.c_str());
    }
  });
  auto made = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      qelo::testing::captureOutput([] { permissions::rememberSystemAudioGrant(); });
    }
  });
  const bool returned = made.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  done = true;
  flipper.join();
  // Let a writer stuck on the FIFO go, so that the test can end.
  while (!returned && made.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(returned) << "an attempt waited on the FIFO";
  made.wait();
}

TEST_F(Permissions, MicrophoneRequestAsksOnlyWhenUndecided) {
  // 9 is none of the known states. A status query answers prompt for unknown values such as 4, yet
  // a request must finish without asking, just as for a decided one.
  for (int32_t decided : {kAuthorizationRestricted, kAuthorizationDenied, kAuthorizationAuthorized, 9}) {
    SCOPED_TRACE(decided);
    sim->setMicrophoneAuthorization(decided);
    Done done;
    permissions::requestMicrophone(done.callback());
    EXPECT_EQ(done.count(), 1);  // before returning
  }
  EXPECT_EQ(sim->microphoneRequestCount(), 0u);

  sim->setMicrophoneAuthorization(kAuthorizationNotDetermined);
  sim->setMicrophoneRequestAnswer(std::nullopt);  // the user has not answered yet
  Done done;
  permissions::requestMicrophone(done.callback());
  EXPECT_EQ(sim->microphoneRequestCount(), 1u);
  EXPECT_EQ(done.count(), 0);
  // The callback runs inside this call, so the count can be read right after it without waiting.
  EXPECT_EQ(sim->answerMicrophoneRequests(false), 1u);
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(permissions::microphoneStatus(), "denied");
}

TEST_F(Permissions, SystemAudioRequestReturnsAtOnceWhenDecided) {
  struct Case {
    const char* what;
    bool supported;
    std::optional<int32_t> preflight;
    bool marker;
  };
  const Case cases[] = {
      {"old system", false, std::nullopt, false},
      {"granted by the service", true, 0, false},
      {"denied by the service", true, 1, true},
      {"granted by the marker", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->setProcessTapsSupported(c.supported);
    sim->setAudioServer(true);
    loadConsent(c.preflight.has_value(), true);
    if (c.preflight) sim->setConsentPreflightResult(*c.preflight);
    std::error_code ignored;
    fs::remove(settings::grantMarker, ignored);
    if (c.marker) putMarker();

    Done done;
    permissions::requestSystemAudio(done.callback());
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(sim->consentRequestCount(), 0u);
    EXPECT_TRUE(sim->calls().empty());  // no probe tap
  }
}

TEST_F(Permissions, SystemAudioRequestGoesThroughTheConsentService) {
  loadConsent(true, true);
  sim->setConsentPreflightResult(-1);
  sim->setConsentRequestAnswer(std::nullopt);
  sim->setAudioServer(true);
  Done done;
  permissions::requestSystemAudio(done.callback());
  EXPECT_EQ(done.count(), 0);
  EXPECT_EQ(sim->consentRequestedServices(), std::vector<std::string>{"kTCCServiceAudioCapture"});
  EXPECT_EQ(sim->answerConsentRequests(true), 1u);
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(permissions::systemAudioStatus(), "granted");
  EXPECT_TRUE(sim->calls().empty());
  EXPECT_FALSE(fs::exists(settings::grantMarker));
}

// Without a request entry point, a global tap runs for the probe time so that
// the system asks; the real wait cannot be avoided here.
TEST_F(Permissions, ProbeRunsAGlobalTapForTwoSeconds) {
  loadConsent(true, false);
  sim->setConsentPreflightResult(-1);
  sim->setAudioServer(true);
  Done done;
  const auto begin = std::chrono::steady_clock::now();
  permissions::requestSystemAudio(done.callback());

  // The tap comes up while the request has already returned.
  const auto bound = begin + std::chrono::seconds(1);
  while (sim->devices().empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sim->devices().size(), 1u);
  EXPECT_EQ(done.count(), 0);
  const auto calls = sim->calls();
  EXPECT_EQ(calls.at(0).tap->kind, TapDescription::Kind::globalExcludingProcesses);
  EXPECT_TRUE(calls.at(0).tap->processes.empty());

  ASSERT_TRUE(done.await());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(elapsed, permissions::probeSeconds);
  EXPECT_EQ(done.count(), 1);
  EXPECT_TRUE(sim->taps().empty());
  EXPECT_TRUE(sim->devices().empty());
  EXPECT_EQ(sim->callOps().back(), platform::sim::SimOp::destroyProcessTap);
  EXPECT_FALSE(fs::exists(settings::grantMarker));
}

TEST_F(Permissions, ProbeWhoseTapFailsStillCallsDoneWithoutWaiting) {
  Done done;
  const auto begin = std::chrono::steady_clock::now();
  // The wait sits inside the capture so that the probe thread's message is written before
  // capturing stops. A failed ASSERT leaves only the lambda, so the checks below still run.
  auto out = qelo::testing::captureOutput([&] {
    permissions::requestSystemAudio(done.callback());
    ASSERT_TRUE(done.await());
  });
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(elapsed, permissions::probeSeconds);
  EXPECT_EQ(out.err, "qelo-audio: AudioHardwareCreateProcessTap: -5\n");  // no audio server
  EXPECT_EQ(done.count(), 1);
}
