// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qelo::session {

// Removes the far end's echo from the microphone, one 10 ms block at a time.
// One instance follows one call: it learns the echo path as it goes, so the
// same instance must see every block of the session, in order. Not
// thread-safe; use it from one thread (or one serial queue) only.
class EchoCanceller {
 public:
  static constexpr size_t kBlock = 160;  // 10 ms at 16 kHz
  virtual ~EchoCanceller() = default;
  // near: kBlock samples of `me`, cleaned in place; far: the same kBlock timeline positions of `them`.
  // Spans of any other length are left as they are and teach nothing.
  virtual void process(std::span<int16_t> near, std::span<const int16_t> far) = 0;
  // How many samples later than its input the cleaned `me` comes out of
  // process(), fixed for the instance. To keep the two channels aligned,
  // `them` must be delayed by as much.
  virtual size_t latency() const = 0;
};

// The canceller qelo-audio records with; never null.
std::unique_ptr<EchoCanceller> makeEchoCanceller();

// `inner`, fed `them` `samples` later than the timeline has it: for an echo
// path whose delay is known (the devices' reported latencies), so that the
// canceller's filter need only span the room and what the report got wrong.
// Report less than the true delay rather than more: an echo that arrives
// before its reference cannot be cancelled.
std::unique_ptr<EchoCanceller> withReferenceDelay(std::unique_ptr<EchoCanceller> inner, size_t samples);

}  // namespace qelo::session
