// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/paced_loop.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>

namespace qelo::platform::pulse {

namespace {
// At most 50 wake-ups a second while paced: audio waits up to 20 ms longer
// before it is read, well inside what the mix and the session hold back.
constexpr auto kPacePeriod = std::chrono::milliseconds(20);
}  // namespace

PacedLoop::PacedLoop(const char* threadName) : loop_(pa_mainloop_new()) {
  pa_mainloop_set_poll_func(loop_, &PacedLoop::poll, this);
  thread_ = std::thread([this] {
    std::lock_guard lock(mutex_);
    while (pa_mainloop_iterate(loop_, 1, nullptr) >= 0) {
    }
  });
  pthread_setname_np(thread_.native_handle(), threadName);
}

PacedLoop::~PacedLoop() {
  {
    std::lock_guard lock(mutex_);
    pa_mainloop_quit(loop_, 0);
  }
  thread_.join();
  pa_mainloop_free(loop_);
}

int PacedLoop::poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* data) {
  auto* self = static_cast<PacedLoop*>(data);
  self->mutex_.unlock();
  if (self->pacings_.load(std::memory_order_relaxed) > 0 && timeoutMs != 0) {
    using namespace std::chrono;
    const auto rest = self->lastWake_ + kPacePeriod - steady_clock::now();
    if (rest > rest.zero()) {
      // A timer that is due sooner still fires on time.
      const auto sleep = timeoutMs > 0 ? std::min<steady_clock::duration>(rest, milliseconds(timeoutMs)) : rest;
      std::this_thread::sleep_for(sleep);
      if (timeoutMs > 0) timeoutMs = std::max(0, timeoutMs - int(ceil<milliseconds>(sleep).count()));
    }
  }
  const int ready = ::poll(fds, nfds_t(count), timeoutMs);
  self->lastWake_ = std::chrono::steady_clock::now();
  self->mutex_.lock();
  return ready;
}

}  // namespace qelo::platform::pulse
