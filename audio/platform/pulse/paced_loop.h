// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qelo::platform::pulse {

// libpulse's main loop on a thread of its own, run as its threaded loop runs
// it (one lock for everything made on the loop, held while the loop
// dispatches and released while it waits), with one difference: while any
// Pacing exists, the loop wakes at most once per period.
//
// A server hands each record stream's audio over as soon as the device
// produces it: every 10 ms from a sink that plays with low latency, at its
// own moments for each device. Read at each hand-over, a microphone and a
// call on another sink woke the loop about 200 times a second, and the
// wake-ups cost more than the audio did. Paced, whatever came meanwhile is
// read at one wake-up; the stamps do not depend on when audio is read.
class PacedLoop {
 public:
  explicit PacedLoop(const char* threadName);
  // Stops the thread. Nothing may be left registered on the loop.
  ~PacedLoop();
  PacedLoop(const PacedLoop&) = delete;
  PacedLoop& operator=(const PacedLoop&) = delete;

  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }
  // Recursive; callbacks on the loop run with it held.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // Lock held once, never on the loop's thread: releases it until signal().
  void wait() { cond_.wait(mutex_); }
  void signal() { cond_.notify_all(); }

  // Paces the loop for as long as it lives.
  class Pacing {
   public:
    explicit Pacing(PacedLoop& loop) : loop_(loop) { ++loop_.pacings_; }
    ~Pacing() { --loop_.pacings_; }
    Pacing(const Pacing&) = delete;
    Pacing& operator=(const Pacing&) = delete;

   private:
    PacedLoop& loop_;
  };

 private:
  static int poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* data);

  pa_mainloop* loop_;
  std::recursive_mutex mutex_;
  std::condition_variable_any cond_;
  std::atomic<int> pacings_{0};
  std::chrono::steady_clock::time_point lastWake_{};  // the loop thread's own
  std::thread thread_;
};

}  // namespace qelo::platform::pulse
