// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/dispatch/clock.h"
#include "audio/dispatch/serial_queue.h"

namespace qelo::dispatch {

// Queues work on queue once delaySeconds have passed on clock.
// The queue must outlive the delay.
void after(Clock& clock, SerialQueue& queue, double delaySeconds, std::function<void()> work);

// A repeating timer whose handler runs on a serial queue. Ticks never overlap
// (the queue is serial) and never pile up: while one tick waits on the queue,
// further deadlines are skipped, as a coalescing timer would.
class RepeatingTimer {
 public:
  // First tick at clock.now() + firstDelay seconds, then every interval seconds.
  // leeway (seconds) is how late a tick may come; deadlines are kept on the
  // fixed grid start + k*interval, so lateness never accumulates.
  RepeatingTimer(Clock& clock, SerialQueue& queue, double firstDelay, double interval, double leeway,
                 std::function<void()> handler);
  // Cancels.
  ~RepeatingTimer();

  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // After cancel returns no further handler call starts; one already running
  // on the queue completes (a caller that then syncs on the queue has waited for it).
  void cancel();

  struct State;  // shared with the clock's callbacks, which may outlive the timer

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qelo::dispatch
