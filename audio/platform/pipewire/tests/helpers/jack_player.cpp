// SPDX-License-Identifier: MIT
// A JACK client that plays a tone on its output ports and connects them to
// the system's playback ports, as a softphone built on JACK does. Run through
// pw-jack it is a PipeWire client whose node has no media class.
//
//   qelo_test_jack_player HZ [PORTS [unconnected]]     (PORTS: 1 or 2, default 2)
//
// The client is named qelo-test-jack-player-HZ, its ports out_1 and out_2;
// the tone's amplitude is 0.5 on every port. A mono client plays into every
// playback port. "unconnected" leaves the ports for the caller to link.
// Prints "connected N" once N connections are made, then runs until
// SIGTERM or SIGINT.

#include <jack/jack.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct Player {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> ports;
  double step = 0;  // radians per frame
  double phase = 0;
};

int process(jack_nframes_t frames, void* arg) {
  auto* p = static_cast<Player*>(arg);
  float* out[2] = {};
  const size_t n = p->ports.size();
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<float*>(jack_port_get_buffer(p->ports[k], frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    const float v = 0.5f * float(std::sin(p->phase));
    for (size_t k = 0; k < n; ++k) out[k][i] = v;
    p->phase = std::fmod(p->phase + p->step, 2 * std::numbers::pi);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 2;
  const double hz = std::atof(argv[1]);
  const int count = argc >= 3 ? std::atoi(argv[2]) : 2;
  const bool connect = argc < 4;
  if (hz <= 0 || count < 1 || count > 2 || (argc == 4 && std::string(argv[3]) != "unconnected")) return 2;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before the library's threads exist, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Player p;
  jack_status_t status{};
  const std::string name = std::string("qelo-test-jack-player-") + argv[1];
  p.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!p.client) {
    std::fprintf(stderr, "jack_player: no JACK server (status 0x%x)\n", unsigned(status));
    return 1;
  }
  p.step = 2 * std::numbers::pi * hz / double(jack_get_sample_rate(p.client));
  for (int i = 0; i < count; ++i) {
    const std::string portName = "out_" + std::to_string(i + 1);
    jack_port_t* port = jack_port_register(p.client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!port) return 1;
    p.ports.push_back(port);
  }
  jack_set_process_callback(p.client, process, &p);
  if (jack_activate(p.client) != 0) return 1;

  int connected = 0;
  if (connect) {
    const char** playback =
        jack_get_ports(p.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    for (int i = 0; playback && playback[i] && i < count; ++i)
      if (jack_connect(p.client, jack_port_name(p.ports[size_t(i)]), playback[i]) == 0) ++connected;
    if (count == 1 && playback)
      for (int i = 1; playback[i]; ++i)
        if (jack_connect(p.client, jack_port_name(p.ports[0]), playback[i]) == 0) ++connected;
    jack_free(playback);
  }
  std::printf("connected %d\n", connected);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  jack_client_close(p.client);
  return 0;
}
