// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/platform/host/host_processes.h"
#include "audio/platform/platform.h"
#include "audio/platform/server/aggregate_device.h"
#include "audio/platform/server/observer_hub.h"
#include "audio/platform/server/watchers.h"

namespace qelo::platform::server {

// The format every tap delivers; the server converts what the tapped streams play.
inline AudioFormat tapFormat() { return AudioFormat{48000, 2, SampleType::float32, true}; }

// Whether this program may record what other clients play, as the server says.
enum class Consent : int32_t { granted = 0, denied = 1, noAnswer = 2 };

// A sound server as the platform sees it: one connection, made on first
// need and made again after it was lost, with a mirror of the server's
// clients and streams, the taps' devices on it and its microphone.
//
// Everything but lock() and makeInputEngine() runs with the server's lock
// held: the lock of the server's own loop, whose thread holds it while it
// calls back (watchers, the callbacks of streams). Take it as a Lock.
class SoundServer {
 public:
  using Lock = std::lock_guard<SoundServer>;

  virtual ~SoundServer() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Connects when there is no live connection; true when there is one.
  virtual bool ensure() = 0;
  // A round trip, after which what the server had when it was asked is known.
  virtual bool sync() = 0;
  virtual bool connected() const = 0;
  // Counts connections made; objects made on an earlier one are dead.
  virtual uint64_t generation() const = 0;
  virtual const host::ProcessSource& processSource() const = 0;

  // The host pids of every process connected to the server.
  virtual std::set<int32_t> connectedPids() const = 0;
  // Whether process pid records a microphone (not what a sink plays).
  virtual bool recordsInput(int32_t pid) const = 0;
  // The app id the system vouches for, for process pid; absent when none.
  virtual std::optional<std::string> vouchedAppId(int32_t pid) const = 0;
  virtual Consent consentAnswer() = 0;

  // A device of this server's kind, not yet open.
  virtual std::unique_ptr<AggregateDevice> newDevice() = 0;
  // Opens device (its id, tap and generation set) on the live connection.
  virtual Status openDevice(AggregateDevice& device, const AggregateDeviceDescription& description) = 0;
  // What the device's 'livn' asks of the server beyond the device being
  // alive on the live connection it was made on.
  virtual bool deviceAlive(const AggregateDevice& device) const = 0;
  // Whether a proc may start on the device, likewise.
  virtual bool deviceRunnable(const AggregateDevice& device) const = 0;
  // A started proc stops on a live device: what was gathered so far is the
  // recording's last, and reaches the proc behind what came before.
  virtual void handOverLast(AggregateDevice& device) = 0;
  // The device died: it lets go of the streams it records. What cannot go
  // from inside a stream's own event stays until releaseDevice.
  virtual void deviceLost(AggregateDevice& device) = 0;
  // Lets go of everything the device holds on the server, before it is destroyed.
  virtual void releaseDevice(AggregateDevice& device) = 0;

  // The microphone: the default source, or the one named. The engine keeps
  // the server, and takes its lock itself.
  virtual std::shared_ptr<InputEngine> makeInputEngine(std::shared_ptr<ObserverHub> hub,
                                                       std::optional<std::string> named) = 0;
  // After a round trip: the sources a user can name as the microphone, with
  // what each one is.
  virtual std::vector<InputSource> inputSources() = 0;

  // The watcher runs on the server's loop thread, lock held, after every
  // change of the mirror and once when the connection is lost.
  virtual uint64_t watch(Watcher watcher) = 0;
  virtual void unwatch(uint64_t token) = 0;
};

}  // namespace qelo::platform::server
