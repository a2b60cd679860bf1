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

#include "audio/control/output.h"
#include "audio/control/settings.h"
#include "audio/platform/sim/sim_platform.h"

namespace qelo::testing {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.responsiblePid = std::move(control::responsiblePid);
    saved_.preflight = std::move(control::tccPreflight);
    saved_.request = std::move(control::tccRequest);
    saved_.grantMarker = control::grantMarker;
    saved_.timebase = control::timebase;
    control::responsiblePid = nullptr;
    control::tccPreflight = nullptr;
    control::tccRequest = nullptr;
    auto owned = std::make_unique<platform::sim::SimPlatform>();
    sim = owned.get();
    platform::install(std::move(owned));
    control::timebase = sim->clock().timebase();
  }

  void TearDown() override {
    // The control queue may still hold work that reaches the platform.
    if (control::control) control::control->sync([] {});
    control::control.reset();
    sim->settleCompletions();
    platform::uninstall();
    sim = nullptr;
    control::responsiblePid = std::move(saved_.responsiblePid);
    control::tccPreflight = std::move(saved_.preflight);
    control::tccRequest = std::move(saved_.request);
    control::grantMarker = saved_.grantMarker;
    control::timebase = saved_.timebase;
  }

  void makeControlQueue() { control::control = std::make_unique<dispatch::SerialQueue>("qelo-audio.control"); }

  platform::sim::SimPlatform* sim = nullptr;

 private:
  struct {
    std::function<int32_t(int32_t)> responsiblePid;
    decltype(control::tccPreflight) preflight;
    decltype(control::tccRequest) request;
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
