// SPDX-License-Identifier: MIT
#include "audio/dispatch/clock.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "audio/dispatch/thread_name.h"

namespace qelo::dispatch {

uint64_t Clock::ticks(double seconds) {
  Timebase tb = timebase();
  // Inverts the Timebase ratio: with 125/3, 0.5 s gives 5e8 * 3 / 125 = 12000000 ticks. The
  // fraction is dropped and negative durations give 0.
  double t = seconds * 1e9 * static_cast<double>(tb.denominator) / static_cast<double>(tb.numerator);
  return t <= 0 ? 0 : static_cast<uint64_t>(t);
}

uint64_t monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct MonotonicClock::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<uint64_t, std::pair<TimerId, std::function<void()>>> timers;
  // Starts at 1 because 0 in firing means that no timer is running.
  TimerId nextId = 1;
  TimerId firing = 0;  // id whose fire runs right now, outside the lock
  std::condition_variable fired;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (timers.empty()) {
        wake.wait(lock);
        continue;
      }
      auto it = timers.begin();
      uint64_t now = monotonicNanoseconds();
      if (it->first > now) {
        // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline carries over.
        wake.wait_for(lock, std::chrono::nanoseconds(it->first - now));
        continue;
      }
      auto [id, fire] = std::move(it->second);
      timers.erase(it);
      firing = id;
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
      firing = 0;
      fired.notify_all();
    }
  }
};

MonotonicClock::MonotonicClock() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_.get()] {
    nameThisThread("clock");
    s->run();
  });
}

MonotonicClock::~MonotonicClock() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // Timers still pending are dropped unfired when the loop sees stopping.
  state_->thread.join();
}

uint64_t MonotonicClock::now() { return monotonicNanoseconds(); }

Clock::TimerId MonotonicClock::schedule(uint64_t deadline, std::function<void()> fire) {
  std::lock_guard lock(state_->mutex);
  TimerId id = state_->nextId++;
  state_->timers.emplace(deadline, std::make_pair(id, std::move(fire)));
  state_->wake.notify_all();
  return id;
}

void MonotonicClock::cancel(TimerId id) {
  std::unique_lock lock(state_->mutex);
  for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
    if (it->second.first == id) {
      state_->timers.erase(it);
      break;
    }
  }
  // For the timer's own fire the wait below would never end: firing is cleared only after fire
  // returns.
  if (std::this_thread::get_id() == state_->thread.get_id()) return;  // cancelled from its own fire
  state_->fired.wait(lock, [&] { return state_->firing != id; });
}

ManualClock::ManualClock(uint64_t start, Timebase timebase) : timebase_(timebase), now_(start) {}

uint64_t ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::TimerId ManualClock::schedule(uint64_t deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  timers_.emplace(deadline, std::make_pair(id, std::move(fire)));
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void ManualClock::advance(uint64_t ticks) {
  std::unique_lock lock(mutex_);
  now_ += ticks;
  while (!timers_.empty() && timers_.begin()->first <= now_) {
    auto it = timers_.begin();
    auto fire = std::move(it->second.second);
    timers_.erase(it);
    lock.unlock();  // fire may schedule the next deadline
    fire();
    fire = nullptr;
    lock.lock();
  }
}

// A timer leaves the map before its fire is called, so one that is running is not counted.
size_t ManualClock::pendingTimers() {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace qelo::dispatch
