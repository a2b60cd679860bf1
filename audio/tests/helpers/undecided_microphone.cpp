// SPDX-License-Identifier: MIT
// qelo-audio on the simulated platform, where the user has not decided on
// microphone access and never answers the question: a request for it stays
// outstanding for as long as the process runs.

#include <memory>
#include <optional>

#include "audio/control/entry.h"
#include "audio/platform/sim/sim_platform.h"

namespace {

std::unique_ptr<qelo::platform::Platform> undecided() {
  using namespace qelo::platform;
  auto sim = std::make_unique<sim::SimPlatform>(sim::SimOptions{.manualClock = false});
  sim->setMicrophoneAuthorization(kAuthorizationNotDetermined);
  sim->setMicrophoneRequestAnswer(std::nullopt);
  return sim;
}

}  // namespace

int main() { return qelo::control::runProcess(undecided); }
