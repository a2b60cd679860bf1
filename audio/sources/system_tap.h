// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/dispatch/serial_queue.h"
#include "audio/platform/platform.h"

namespace qelo::sources {

// Captures the audio that a set of processes plays (or, with no process, all
// that the system plays) through a private process tap wrapped in a private
// aggregate device, and hands every buffer to a sink on its own serial queue.
//
// Create it with make_shared (the platform callbacks refer to it weakly).
// The owner calls stop() before dropping it; stop() must not be called from
// the tap's queue, i.e. not from a sink or from onLost.
class SystemTap : public std::enable_shared_from_this<SystemTap> {
 public:
  using Sink = std::function<void(const platform::PcmBuffer&)>;
  // With the host time of the buffer's first frame, and whether the tap's
  // timeline moved before it (see kTimeStampTimelineMoved).
  using TimedSink = std::function<void(const platform::PcmBuffer&, double hostSeconds, bool timelineMoved)>;

  static std::shared_ptr<SystemTap> withSink(Sink sink);
  static std::shared_ptr<SystemTap> withTimedSink(TimedSink timed);

  // Absent when the tap runs; else "unsupported-os", "process-not-found" or "tap-failed".
  std::optional<std::string> start(const std::vector<int64_t>& pids);
  // Releases everything that exists, then waits until nothing runs on the queue.
  void stop();

  // Called on the tap's queue each time the device is found dead; set before start().
  std::function<void()> onLost;

  struct Private;  // construction goes through the factories
  SystemTap(Private, Sink sink, std::optional<TimedSink> timed);

 private:
  void watchAlive();

  const Sink sink_;
  const std::optional<TimedSink> timedSink_;
  platform::ObjectID tap_ = platform::kNoObject;
  platform::ObjectID aggregate_ = platform::kNoObject;
  std::optional<platform::IOProcID> procID_;
  std::unique_ptr<dispatch::SerialQueue> queue_;
  std::optional<platform::Listener> aliveListener_;
};

// The product's reverse-DNS identifier; our aggregate devices' UIDs start with it.
inline constexpr const char* productIdentifierPrefix = "app.qelo.ostrel";
// The name of our tap and of its aggregate device.
inline constexpr const char* tapName = "Qelo Ostrel call";

// A fresh random UUID in canonical upper-case text form.
std::string newUUID();

}  // namespace qelo::sources
