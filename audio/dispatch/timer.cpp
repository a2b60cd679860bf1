// SPDX-License-Identifier: MIT
#include "audio/dispatch/timer.h"

namespace qelo::dispatch {

void after(Clock& clock, SerialQueue& queue, double delaySeconds, std::function<void()> work) {
  auto* q = &queue;
  clock.schedule(clock.now() + clock.ticks(delaySeconds),
                 [q, work = std::move(work)]() mutable { q->async(std::move(work)); });
}

struct RepeatingTimer::State {
  Clock& clock;
  SerialQueue& queue;
  uint64_t interval;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> tickQueued{false};
  std::mutex mutex;  // orders cancel() against a re-arm from the clock's thread
  Clock::TimerId timerId = 0;

  State(Clock& c, SerialQueue& q, uint64_t i, std::function<void()> h)
      : clock(c), queue(q), interval(i), handler(std::move(h)) {}
};

namespace {

using StatePtr = std::shared_ptr<RepeatingTimer::State>;

void arm(const StatePtr& s, uint64_t deadline);

void fire(const StatePtr& s, uint64_t deadline) {
  if (s->cancelled) return;
  if (!s->tickQueued.exchange(true)) {
    std::weak_ptr<RepeatingTimer::State> weak = s;
    s->queue.async([weak] {
      auto st = weak.lock();
      if (!st) return;
      // Cleared before the handler runs, so a deadline that passes during a long handler queues
      // one more tick.
      st->tickQueued = false;
      if (!st->cancelled) st->handler();
    });
  }
  // Next deadline on the grid, skipping those that have already passed.
  uint64_t next = deadline + s->interval;
  uint64_t now = s->clock.now();
  // With deadline 100, interval 10 and now 137, next goes from 110 to 140; a deadline equal to now
  // is skipped too.
  if (next <= now) next += ((now - next) / s->interval + 1) * s->interval;
  arm(s, next);
}

void arm(const StatePtr& s, uint64_t deadline) {
  // Held weakly so that a scheduled deadline does not prolong the state's life once the timer is
  // gone.
  std::weak_ptr<RepeatingTimer::State> weak = s;
  std::lock_guard lock(s->mutex);
  if (s->cancelled) return;
  s->timerId = s->clock.schedule(deadline, [weak, deadline] {
    if (auto st = weak.lock()) fire(st, deadline);
  });
}

}  // namespace

RepeatingTimer::RepeatingTimer(Clock& clock, SerialQueue& queue, double firstDelay, double interval,
                               double /*leeway: deadlines are exact here*/, std::function<void()> handler)
    : state_(std::make_shared<State>(clock, queue, clock.ticks(interval), std::move(handler))) {
  // fire divides by the interval, so a duration under one tick is raised to 1.
  if (state_->interval == 0) state_->interval = 1;
  arm(state_, clock.now() + clock.ticks(firstDelay));
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  Clock::TimerId id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    id = state_->timerId;
  }
  // Called without the mutex: the clock may wait here for a running fire, and that fire may need
  // the mutex in arm.
  state_->clock.cancel(id);
}

}  // namespace qelo::dispatch
