// SPDX-License-Identifier: MIT
// A process that plays a tone at once and opens a second playback stream,
// with another tone, when it receives SIGUSR1; SIGUSR2 closes the first
// stream and opens it again, as a call application does on a device switch.
// For the tests of a tap that must follow streams its process opens later.
//
//   qelo_test_late_player FIRST_HZ SECOND_HZ
//
// Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

#include "audio/platform/pipewire/tests/player.h"

using qelo::platform::pipewire::testing::Player;

namespace {

std::unique_ptr<Player> tone(double hz, const char* node) {
  return std::make_unique<Player>(
      [hz](uint64_t n) { return 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(n) / 48000)); },
      "Stream/Output/Audio", node);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const double first = std::atof(argv[1]);
  const double second = std::atof(argv[2]);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before the player's threads exist, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto a = tone(first, "qelo-test-late-player-1");
  std::unique_ptr<Player> b;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return 1;
    if (sig == SIGUSR2) {
      a.reset();
      a = tone(first, "qelo-test-late-player-1");
      continue;
    }
    if (sig != SIGUSR1) break;
    if (!b) b = tone(second, "qelo-test-late-player-2");
  }
  return 0;
}
