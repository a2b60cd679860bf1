// SPDX-License-Identifier: MIT
#include "audio/sources/system_tap.h"

#include <limits>

#include "audio/base/host_time.h"
#include "audio/base/log.h"
#include "audio/discovery/family.h"
#include "audio/discovery/properties.h"

namespace qelo::sources {

using namespace platform;

// Sets up system audio capture in stages, each needing the one before: a process tap, the stream
// format read from it, an aggregate device that contains the tap, an IO callback on that device,
// and a listener for the device's death. The callback and the listener run on one serial queue and
// hold the object weakly, so neither keeps it alive. A member id is set only once its stage has
// succeeded, which lets stop() undo a half-finished start as well as a running one.
struct SystemTap::Private {};

SystemTap::SystemTap(Private, Sink sink, std::optional<TimedSink> timed)
    : sink_(std::move(sink)),
      timedSink_(std::move(timed)),
      queue_(std::make_unique<dispatch::SerialQueue>("qelo-audio.tap")) {}

std::shared_ptr<SystemTap> SystemTap::withSink(Sink sink) {
  return std::make_shared<SystemTap>(Private{}, std::move(sink), std::nullopt);
}

std::shared_ptr<SystemTap> SystemTap::withTimedSink(TimedSink timed) {
  return std::make_shared<SystemTap>(
      Private{}, [](const PcmBuffer&) {}, std::move(timed));
}

namespace {

void logStatus(const char* operation, Status status) {
  base::log(std::string(operation) + ": " + std::to_string(status));
}

// Process ids that do not fit in 32 bits cannot name a process and are left out.
std::vector<int32_t> narrowPids(const std::vector<int64_t>& pids) {
  std::vector<int32_t> out;
  for (int64_t pid : pids) {
    if (pid >= std::numeric_limits<int32_t>::min() && pid <= std::numeric_limits<int32_t>::max()) {
      out.push_back(static_cast<int32_t>(pid));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> SystemTap::start(const std::vector<int64_t>& pids) {
  auto& p = current();
  if (!p.processTapsSupported()) return "unsupported-os";

  TapDescription description;
  // Only an empty request selects the global tap. Requested processes that yield no objects end
  // the start instead, so a failed lookup never widens the capture to the whole system.
  if (pids.empty()) {
    description.kind = TapDescription::Kind::globalExcludingProcesses;
  } else {
    auto requested = narrowPids(pids);
    auto objects = discovery::familyObjects(requested);
    if (objects.empty()) return "process-not-found";
    description.kind = TapDescription::Kind::mixdownOfProcesses;
    description.processes = std::move(objects);
    description.requestedPids = std::move(requested);
  }
  description.uuid = newUUID();
  description.name = tapName;
  description.isPrivate = true;
  description.muteBehavior = 0;  // the tapped processes stay audible

  ObjectID tap = kNoObject;
  if (Status s = p.createProcessTap(description, tap); s != kNoError) {
    logStatus("AudioHardwareCreateProcessTap", s);
    return "tap-failed";
  }
  // From here on something exists to release, so each later failure goes through stop() before it
  // returns.
  tap_ = tap;

  StreamDescription stream{};
  uint32_t size = sizeof stream;
  Status formatStatus =
      p.getPropertyData(tap_, discovery::address(kTapFormat), {}, size, std::as_writable_bytes(std::span(&stream, 1)));
  // A failed read and a description that AudioFormat cannot represent both leave this empty and
  // end the start.
  auto format = formatStatus == kNoError ? AudioFormat::fromStreamDescription(stream) : std::nullopt;
  if (!format) {
    stop();
    return "tap-failed";
  }

  AggregateDeviceDescription aggregate;
  aggregate.name = tapName;
  aggregate.uid = std::string(productIdentifierPrefix) + ".tap." + newUUID();
  aggregate.isPrivate = true;
  aggregate.isStacked = false;
  aggregate.tapAutoStart = true;
  // The aggregate device refers to the tap by UUID, so this must be the one the tap was created
  // with.
  aggregate.taps.push_back({description.uuid, true});
  ObjectID device = kNoObject;
  if (Status s = p.createAggregateDevice(aggregate, device); s != kNoError) {
    logStatus("AudioHardwareCreateAggregateDevice", s);
    stop();
    return "tap-failed";
  }
  aggregate_ = device;

  std::weak_ptr<SystemTap> weak = weak_from_this();
  const uint32_t bytesPerFrame = stream.bytesPerFrame;
  IOBlock io = [weak, format = *format, bytesPerFrame](const AudioTimeStamp&, std::span<const AudioBuffer> input,
                                                       const AudioTimeStamp& inputTime, std::span<AudioBuffer>,
                                                       const AudioTimeStamp&) {
    auto self = weak.lock();
    if (!self) return;
    if (bytesPerFrame == 0) return;
    if (input.empty() || input[0].dataByteSize == 0) return;
    // A view on the platform's memory; it needs every plane of the format,
    // each long enough for the frames the first one announces.
    const uint32_t frames = input[0].dataByteSize / bytesPerFrame;
    if (input.size() < format.planeCount()) return;
    PcmBuffer buffer{format, frames, {}};
    buffer.planes.reserve(format.planeCount());
    for (uint32_t i = 0; i < format.planeCount(); ++i) {
      if (input[i].data == nullptr || input[i].dataByteSize < uint64_t{frames} * format.bytesPerFrame()) return;
      buffer.planes.emplace_back(input[i].data, input[i].dataByteSize);
    }
    // Without a valid host time the buffer is stamped with the present clock reading, which is
    // later than its capture.
    uint64_t host = (inputTime.flags & kTimeStampHostTimeValid) ? inputTime.hostTime : current().clock().now();
    if (self->timedSink_) {
      (*self->timedSink_)(buffer, base::hostSeconds(host), (inputTime.flags & kTimeStampTimelineMoved) != 0);
    } else {
      self->sink_(buffer);
    }
  };
  IOProcID proc = 0;
  Status s = p.createIOProcID(aggregate_, *queue_, std::move(io), proc);
  if (s != kNoError || proc == 0) {
    logStatus("AudioDeviceCreateIOProcIDWithBlock", s);
    stop();
    return "tap-failed";
  }
  procID_ = proc;

  if (Status st = p.deviceStart(aggregate_, *procID_); st != kNoError) {
    logStatus("AudioDeviceStart", st);
    stop();
    return "tap-failed";
  }
  watchAlive();
  return std::nullopt;
}

void SystemTap::watchAlive() {
  std::weak_ptr<SystemTap> weak = weak_from_this();
  const ObjectID device = aggregate_;
  auto listener = std::make_shared<const ListenerBlock>([weak, device] {
    auto alive = discovery::readValue<uint32_t>(device, kDeviceIsAlive, 1);
    // A failed read is not taken as death; only a value of zero reports the loss.
    if (!alive || *alive != 0) return;
    auto self = weak.lock();
    if (self && self->onLost) self->onLost();
  });
  // Kept because stop() must hand this listener back to remove it.
  aliveListener_ = listener;
  current().addPropertyListener(aggregate_, discovery::address(kDeviceIsAlive), *queue_, listener);
}

// Releases in the reverse order of start(). Ids are cleared on the way, so a repeated call
// releases nothing twice and only waits for the queue.
void SystemTap::stop() {
  auto& p = current();
  if (aggregate_ != kNoObject) {
    if (aliveListener_) {
      p.removePropertyListener(aggregate_, discovery::address(kDeviceIsAlive), *queue_, *aliveListener_);
      aliveListener_.reset();
    }
    if (procID_) {
      p.deviceStop(aggregate_, *procID_);
      p.destroyIOProcID(aggregate_, *procID_);
      procID_.reset();
    }
    p.destroyAggregateDevice(aggregate_);
    aggregate_ = kNoObject;
  }
  if (tap_ != kNoObject) {
    p.destroyProcessTap(tap_);
    tap_ = kNoObject;
  }
  queue_->sync([] {});  // a callback under way has finished when stop() returns
}

}  // namespace qelo::sources
