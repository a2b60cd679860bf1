// SPDX-License-Identifier: MIT
// A native client that plays a tone and says what it likes about itself:
// the properties given are set on its connection to the server and on its
// stream (application.process.id, application.id, ...).
//
//   qelo_test_claiming_player HZ [KEY=VALUE...] [then KEY=VALUE...]
//
// The properties after "then" are what its connection says about itself
// from the first SIGUSR1 on. Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>
#include <string>

#include "audio/platform/pipewire/tests/player.h"

using qelo::platform::pipewire::testing::Player;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double hz = std::atof(argv[1]);
  std::map<std::string, std::string> properties, later;
  auto* into = &properties;
  for (int i = 2; i < argc; ++i) {
    std::string pair = argv[i];
    if (pair == "then") {
      into = &later;
      continue;
    }
    auto equals = pair.find('=');
    if (equals == std::string::npos) return 2;
    (*into)[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Player player([hz](uint64_t n) { return 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(n) / 48000)); },
                "Stream/Output/Audio", "qelo-test-claiming-player", properties);
  for (int sig = 0; sigwait(&signals, &sig) == 0 && sig == SIGUSR1;) player.updateClientProperties(later);
  return 0;
}
