// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/dispatch/serial_queue.h"
#include "audio/dispatch/timer.h"
#include "audio/platform/platform.h"
#include "audio/session/channel.h"
#include "audio/session/echo_canceller.h"
#include "audio/session/resampler.h"

namespace qelo::sources {
class SystemTap;
class Microphone;
}  // namespace qelo::sources

namespace qelo::session {

// One recording: the microphone on channel `me` (frame kind 1) and the call's
// audio on channel `them` (kind 2), converted on the sources' threads, placed
// on one timeline on the mixer queue, and emitted every tick as pairs of
// frames of equal length covering the same positions.
//
// Create it with make_shared (the sources and the timer refer to it weakly).
// start() and stop() run on the control queue; whoever drops a running
// session calls stop() first.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // converters: what the resamplers convert with; echoCancellers: what makes
  // the canceller of a session with echo removal (tests stand in for both).
  explicit Session(ConverterFactory converters = makeSoxrConverter,
                   std::function<std::unique_ptr<EchoCanceller>()> echoCancellers = makeEchoCanceller);
  ~Session();

  // Captures the processes named by pids (and their families), or everything
  // the system plays when pids is absent; an empty list names no process and
  // fails with "process-not-found". micOnly: the microphone alone, pids unread.
  // Absent on success, else "permission", "unsupported-os", "process-not-found",
  // "tap-failed" or "microphone-failed"; a failed start leaves nothing running.
  // echoCancel: `me` is written with the echo of `them` removed (nothing to
  // remove in a microphone-only session).
  std::optional<std::string> start(const std::optional<std::vector<int64_t>>& pids, bool micOnly = false,
                                   bool echoCancel = false);
  // Stops the timer and the sources and writes everything up to this moment.
  void stop();
  // Waits until the work queued on the mixer so far has run; for tests,
  // which drive the clock and the sources by hand.
  void syncMixer() {
    mixer_->sync([] {});
  }
  // Whether the mixer is waiting to write a pair of frames; for tests that
  // hold the output up and need the mixer held up before they go on.
  bool waitingToWrite() const { return waitingToWrite_; }
  // Room the two channels keep for audio not yet written, in samples; for
  // tests that watch memory over a long session.
  size_t heldCapacity() {
    size_t held = 0;
    mixer_->sync([&] { held = me_.heldCapacity() + them_.heldCapacity(); });
    return held;
  }

 private:
  // Converted audio on its way to a channel, or the end of a stream.
  struct Placement {
    std::vector<int16_t> samples;
    std::vector<int16_t> tail;  // what the converter held of the stream before
    int64_t at = 0;
    bool newStream = false;
    bool moved = false;
    bool fromBuffer = false;  // counted in posted and placed
  };
  // One source's way onto its channel: converted on the source's thread.
  struct Input {
    explicit Input(ConverterFactory converters) : resampler(std::move(converters)) {}
    std::mutex mutex;  // the resampler and what follows, between the source and the mixer
    Resampler resampler;
    double lastSeconds = 0;        // host time of the last buffer's arrival
    double lastBufferSeconds = 0;  // and how long that buffer was
    uint64_t posted = 0;           // buffers handed to the mixer
    uint64_t placed = 0;           // and placed by it; the mixer's own
    // A buffer on a moved timeline gave the converter nothing to place yet:
    // the next samples placed are the first of the new timeline.
    bool timelineMoved = false;
    // Handed over, not placed yet, in order, and their samples: the mixer
    // takes them while it is not held up writing to a parent that does not read.
    std::vector<Placement> queued;
    size_t queuedSamples = 0;
    bool drainQueued = false;  // a drain of this input is on the mixer
    // Audio left out because the backlog was full: samples, and the stretch
    // of the timeline they spanned. Reset by the mixer as it reports them.
    int64_t droppedSamples = 0;
    int64_t droppedFrom = 0, droppedTo = 0;
  };
  // Audio dropped over the stall being reported; the mixer's own.
  struct Stall {
    int64_t me = 0, them = 0;
    int64_t from = 0, to = 0;
  };
  Input& inputOf(int channel) { return channel == 1 ? meInput_ : themInput_; }
  Channel& channelOf(int channel) { return channel == 1 ? me_ : them_; }

  void accept(const platform::PcmBuffer& buffer, double time, bool timelineMoved, int channel);
  // Drains the channel's converter onto it and ends its stream there; only
  // while its source delivers nothing (stopped, or between two engines).
  void endStream(int channel);
  // On the mixer: ends a stream whose source has gone quiet, so that what its
  // converter holds back is placed before its time is written out.
  void endQuietStream(int channel);
  void end(const std::string& reason);
  // On the mixer: places what the input handed over, in order, up to the
  // first placement that lies beyond reach (a timeline position).
  void drain(int channel, int64_t reach);
  // The farthest position a drain places at now: a buffer far ahead of what
  // was written waits until the positions before it are, so a long stall
  // never holds its silence in memory.
  int64_t drainReach() const;
  // On the mixer: one log line per stall in which audio was dropped, once it
  // is over (or at the stop: final).
  void reportDropped(bool final);
  void tick();
  // Writes both channels up to target in pairs of frames; completely: at the
  // stop, where nothing more will come. With echo removal a tick writes less
  // (whole blocks, as far as the canceller has cleaned them).
  void emitUpTo(int64_t target, bool completely);
  // Removes the echo of `them` from the positions flushedSamples_ ..< upTo of
  // `me`; the channels hold their final audio up to `final`.
  void cancelEcho(int64_t upTo, int64_t final);
  // Timeline position of the present moment less lagSeconds, rounded down.
  int64_t positionNow(double lagSeconds) const;

  std::unique_ptr<dispatch::SerialQueue> mixer_;
  Channel me_{1};
  Channel them_{2};
  Input meInput_;
  Input themInput_;
  double startTime_ = 0;
  uint64_t startTicks_ = 0;  // the same instant in host ticks, for exact elapsed times
  int64_t flushedSamples_ = 0;
  std::atomic<bool> waitingToWrite_{false};  // while a tick waits for the output lock
  std::unique_ptr<dispatch::RepeatingTimer> timer_;
  std::shared_ptr<sources::Microphone> microphone_;
  std::shared_ptr<sources::SystemTap> tap_;
  std::function<std::unique_ptr<EchoCanceller>()> echoCancellers_;
  // Made by start() before the timer exists, only with echo removal; used on
  // the mixer only. It learns the echo path over the whole session, across
  // microphone restarts and the call's new streams.
  std::unique_ptr<EchoCanceller> echo_;
  int64_t echoFed_ = 0;  // positions of both channels the canceller has been given
  bool ended_ = false;
  // Once `them` has heard sound the grant marker is handed to the control
  // queue (set on the mixer), and made there once (by whichever comes first:
  // that work item, or stop()).
  bool grantHandedOver_ = false;
  std::atomic<bool> grantRemembered_{false};
  void rememberGrant();
  std::optional<Stall> stall_;
};

// The running session, if any: set by the start command, cleared by stop, at
// the end of input and by the session's own end. Only on the control queue.
extern std::shared_ptr<Session> current;

}  // namespace qelo::session
