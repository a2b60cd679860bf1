// SPDX-License-Identifier: MIT
// A PulseAudio client that plays a tone on one connection and, on SIGUSR2,
// closes its playback stream and opens a new one on the same connection, as
// a call application does when the user picks other speakers and back.
//
//   qelo_test_reopening_player HZ SINK
//
// Runs until SIGTERM or SIGINT.

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;

struct Player {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string sink;
  double hz = 0;
  uint64_t frame = 0;  // the tone runs on across streams
  std::vector<float> buffer;
};

void onContext(pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<Player*>(data)->loop, 0); }

void onWrite(pa_stream* s, size_t bytes, void* data) {
  auto* p = static_cast<Player*>(data);
  p->buffer.resize(bytes / sizeof(float));
  for (float& v : p->buffer) v = 0.5f * float(std::sin(2 * std::numbers::pi * p->hz * double(p->frame++) / kRate));
  pa_stream_write(s, p->buffer.data(), p->buffer.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

// Lock held.
bool open(Player& p) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  p.stream = pa_stream_new(p.context, "reopening player", &spec, nullptr);
  if (!p.stream) return false;
  pa_stream_set_write_callback(p.stream, &onWrite, &p);
  return pa_stream_connect_playback(p.stream, p.sink.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0;
}

// Lock held.
void close(Player& p) {
  if (!p.stream) return;
  pa_stream_set_write_callback(p.stream, nullptr, nullptr);
  pa_stream_disconnect(p.stream);
  pa_stream_unref(p.stream);
  p.stream = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Player p;
  p.hz = std::atof(argv[1]);
  p.sink = argv[2];
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGUSR2, SIGTERM, SIGINT}) sigaddset(&signals, sig);
  // Blocked before the loop's thread exists, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  p.loop = pa_threaded_mainloop_new();
  p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "reopening player");
  pa_context_set_state_callback(p.context, &onContext, &p);
  if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  pa_threaded_mainloop_lock(p.loop);
  pa_threaded_mainloop_start(p.loop);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(p.context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return 1;
    pa_threaded_mainloop_wait(p.loop);
  }
  if (!open(p)) return 1;
  pa_threaded_mainloop_unlock(p.loop);

  for (int sig = 0; sigwait(&signals, &sig) == 0 && sig == SIGUSR2;) {
    pa_threaded_mainloop_lock(p.loop);
    close(p);
    const bool opened = open(p);
    pa_threaded_mainloop_unlock(p.loop);
    if (!opened) return 1;
  }
  pa_threaded_mainloop_lock(p.loop);
  close(p);
  pa_context_disconnect(p.context);
  pa_threaded_mainloop_unlock(p.loop);
  pa_threaded_mainloop_stop(p.loop);
  pa_context_unref(p.context);
  pa_threaded_mainloop_free(p.loop);
  return 0;
}
