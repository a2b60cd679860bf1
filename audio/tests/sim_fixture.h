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

#include "audio/base/output.h"
#include "audio/base/settings.h"
#include "audio/platform/sim/sim_platform.h"

namespace qelo::testing {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.responsiblePid = std::move(base::responsiblePid);
    saved_.preflight = std::move(base::tccPreflight);
    saved_.request = std::move(base::tccRequest);
    saved_.grantMarker = base::grantMarker;
    saved_.timebase = base::timebase;
    base::responsiblePid = nullptr;
    base::tccPreflight = nullptr;
    base::tccRequest = nullptr;
    auto owned = std::make_unique<platform::sim::SimPlatform>();
    sim = owned.get();
    platform::install(std::move(owned));
    base::timebase = sim->clock().timebase();
  }

  void TearDown() override {
    // The control queue may still hold work that reaches the platform.
    if (base::control) base::control->sync([] {});
    base::control.reset();
    sim->settleCompletions();
    platform::uninstall();
    sim = nullptr;
    base::responsiblePid = std::move(saved_.responsiblePid);
    base::tccPreflight = std::move(saved_.preflight);
    base::tccRequest = std::move(saved_.request);
    base::grantMarker = saved_.grantMarker;
    base::timebase = saved_.timebase;
  }

  void makeControlQueue() { base::control = std::make_unique<dispatch::SerialQueue>("qelo-audio.control"); }

  platform::sim::SimPlatform* sim = nullptr;

 private:
  struct {
    std::function<int32_t(int32_t)> responsiblePid;
    decltype(base::tccPreflight) preflight;
    decltype(base::tccRequest) request;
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
