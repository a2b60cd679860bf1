// SPDX-License-Identifier: MIT
#pragma once

// A fresh sim platform per test, with the process-wide settings that the
// sources, discovery and permissions read reset to "absent", and restored
// afterwards so that tests do not leak into each other.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/base/host_time.h"
#include "audio/settings/settings.h"
#include "audio/platform/sim/sim_platform.h"

namespace qelo::testing {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.responsiblePid = std::move(settings::responsiblePid);
    saved_.preflight = std::move(settings::tccPreflight);
    saved_.request = std::move(settings::tccRequest);
    saved_.grantMarker = settings::grantMarker;
    saved_.timebase = base::timebase;
    settings::responsiblePid = nullptr;
    settings::tccPreflight = nullptr;
    settings::tccRequest = nullptr;
    auto owned = std::make_unique<platform::sim::SimPlatform>();
    sim = owned.get();
    platform::install(std::move(owned));
    base::timebase = sim->clock().timebase();
  }

  void TearDown() override {
    // The control queue may still hold work that reaches the platform.
    if (settings::control) settings::control->sync([] {});
    settings::control.reset();
    sim->settleCompletions();
    platform::uninstall();
    sim = nullptr;
    settings::responsiblePid = std::move(saved_.responsiblePid);
    settings::tccPreflight = std::move(saved_.preflight);
    settings::tccRequest = std::move(saved_.request);
    settings::grantMarker = saved_.grantMarker;
    base::timebase = saved_.timebase;
  }

  void makeControlQueue() { settings::control = std::make_unique<dispatch::SerialQueue>("qelo-audio.control"); }

  platform::sim::SimPlatform* sim = nullptr;

 private:
  struct {
    std::function<int32_t(int32_t)> responsiblePid;
    decltype(settings::tccPreflight) preflight;
    decltype(settings::tccRequest) request;
    std::string grantMarker;
    dispatch::Timebase timebase;
  } saved_;
};

// Waits, bounded, until pred holds under mutex; for work that another thread
// finishes. Returns pred's final value.
inline bool waitFor(std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& pred,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, bound, pred);
}

}  // namespace qelo::testing
