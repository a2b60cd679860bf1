// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qelo::dispatch {

// Ratio of host-clock ticks to nanoseconds: ns = ticks * numerator / denominator.
struct Timebase {
  uint32_t numerator = 1;
  uint32_t denominator = 1;
};

// CLOCK_MONOTONIC in nanoseconds: the host clock on Linux, the one every
// audio buffer is stamped on. The one place it is read.
uint64_t monotonicNanoseconds();

// The host clock: a monotonic tick count, and deadlines on it.
class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  virtual uint64_t now() = 0;
  virtual Timebase timebase() = 0;
  // Runs fire once the clock has reached deadline (ticks). fire must be short
  // and must not call back into the clock: it typically queues work.
  virtual TimerId schedule(uint64_t deadline, std::function<void()> fire) = 0;
  // After cancel returns, fire of that timer is not running and never runs.
  virtual void cancel(TimerId id) = 0;

  // Ticks for a duration in seconds, with this clock's timebase.
  uint64_t ticks(double seconds);
};

// CLOCK_MONOTONIC in nanoseconds, with a thread that fires deadlines.
class MonotonicClock final : public Clock {
 public:
  MonotonicClock();
  ~MonotonicClock() override;
  uint64_t now() override;
  Timebase timebase() override { return {1, 1}; }
  TimerId schedule(uint64_t deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A clock that moves only when told to; deadlines fire inside advance(), on
// the caller's thread, in deadline order. For deterministic tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start = 1'000'000'000, Timebase timebase = {1, 1});
  uint64_t now() override;
  Timebase timebase() override { return timebase_; }
  TimerId schedule(uint64_t deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Jumps the clock forward by ticks, then fires every deadline reached, in
  // deadline order (deadlines scheduled by a firing timer fire too when they
  // are reached). Firing after the jump is what a stalled system sees, and it
  // makes the clock's reading during a fire deterministic.
  void advance(uint64_t ticks);
  void advanceSeconds(double seconds) { advance(this->ticks(seconds)); }
  size_t pendingTimers();

 private:
  const Timebase timebase_;
  std::mutex mutex_;
  uint64_t now_;
  TimerId nextId_ = 1;
  std::multimap<uint64_t, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace qelo::dispatch
