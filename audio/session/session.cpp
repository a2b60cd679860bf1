// SPDX-License-Identifier: MIT
#include "audio/session/session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "audio/base/frames.h"
#include "audio/base/log.h"
#include "audio/base/host_time.h"
#include "audio/settings/settings.h"
#include "audio/permissions/permissions.h"
#include "audio/sources/microphone.h"
#include "audio/sources/system_tap.h"

namespace qelo::session {

std::shared_ptr<Session> current;

namespace {
constexpr auto kSamplesPerFrame = static_cast<int64_t>(settings::sampleRate);  // one second at most
constexpr double kTickLeeway = 0.01;
// Converted audio the mixer has not taken yet, per channel. The mixer takes it
// every tick unless it is held up writing to a parent that does not read;
// beyond this much the newest audio is left out (silence in its place), so
// that such a parent costs a bounded amount of memory.
constexpr size_t kBacklogSamples = 10 * static_cast<size_t>(settings::sampleRate);
// Placed at most this far past what was written (the channel refuses buffers
// a minute ahead, and holds the silence before them in memory).
constexpr int64_t kDrainReachSamples = 50 * static_cast<int64_t>(settings::sampleRate);

std::string seconds(int64_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(samples) / settings::sampleRate);
  return text;
}
}  // namespace

Session::Session(ConverterFactory converters, std::function<std::unique_ptr<EchoCanceller>()> echoCancellers)
    : mixer_(std::make_unique<dispatch::SerialQueue>("qelo-audio.mixer")),
      meInput_(converters),
      themInput_(std::move(converters)),
      echoCancellers_(std::move(echoCancellers)) {}

Session::~Session() = default;

std::optional<std::string> Session::start(const std::optional<std::vector<int64_t>>& pids, bool micOnly,
                                          bool echoCancel) {
  auto& p = platform::current();
  int32_t authorization = p.microphoneAuthorization();
  if (authorization == platform::kAuthorizationDenied || authorization == platform::kAuthorizationRestricted) {
    return "permission";
  }

  startTicks_ = p.clock().now();
  startTime_ = base::hostSeconds(startTicks_);
  std::weak_ptr<Session> weak = weak_from_this();

  if (!micOnly) {
    if (!p.processTapsSupported()) return "unsupported-os";
    // The tap takes an empty list for everything; here it names nobody.
    if (pids && pids->empty()) return "process-not-found";
    auto tap = sources::SystemTap::withTimedSink([weak](const platform::PcmBuffer& buffer, double time, bool moved) {
      if (auto self = weak.lock()) self->accept(buffer, time, moved, 2);
    });
    tap->onLost = [weak] {
      if (auto self = weak.lock()) self->end("device-lost");
    };
    if (auto error = tap->start(pids.value_or(std::vector<int64_t>{}))) return error;
    tap_ = std::move(tap);
  }

  auto microphone =
      std::make_shared<sources::Microphone>([weak](const platform::PcmBuffer& buffer, double time, bool moved) {
        if (auto self = weak.lock()) self->accept(buffer, time, moved, 1);
      });
  microphone->onFailure = [weak] {
    if (auto self = weak.lock()) self->end("device-lost");
  };
  // Between the old engine's last buffer and the new one's first: the
  // restarted input is a new stream, whatever its format.
  microphone->onRestart = [weak] {
    if (auto self = weak.lock()) self->endStream(1);
  };
  if (!microphone->start()) {
    if (tap_) tap_->stop();
    tap_.reset();
    return "microphone-failed";
  }
  microphone_ = std::move(microphone);
  if (echoCancel && !micOnly) echo_ = echoCancellers_();

  timer_ = std::make_unique<dispatch::RepeatingTimer>(p.clock(), *mixer_, settings::tickSeconds, settings::tickSeconds,
                                                      kTickLeeway, [weak] {
                                                        if (auto self = weak.lock()) self->tick();
                                                      });
  return std::nullopt;
}

void Session::accept(const platform::PcmBuffer& buffer, double time, bool timelineMoved, int channel) {
  // The buffer is only valid during this call: convert it here, on the source's thread.
  Input& in = inputOf(channel);
  std::lock_guard lock(in.mutex);
  in.lastSeconds = base::hostSeconds(platform::current().clock().now());
  if (buffer.format.sampleRate > 0) in.lastBufferSeconds = buffer.frameLength / buffer.format.sampleRate;
  auto samples = in.resampler.convert(buffer);
  auto tail = in.resampler.takeTail();
  const bool newStream = in.resampler.startedStream() || !tail.empty();
  in.timelineMoved = in.timelineMoved || timelineMoved;
  // The samples start where the converter's output stood, which can be well
  // before this buffer's first frame: place them where they were captured.
  const auto at =
      static_cast<int64_t>(std::llround((time - startTime_) * settings::sampleRate - in.resampler.lastLag()));
  if (!samples.empty() && in.queuedSamples + samples.size() > kBacklogSamples) {
    // Converted all the same, so that the converter's stream goes on; the
    // channel gives the stretch silence, by the stamps of what comes next.
    // The oldest audio is kept: it continues what the parent has, and it
    // lies where the mixer writes next, however long the stall lasts.
    if (in.droppedSamples == 0) in.droppedFrom = at;
    in.droppedSamples += static_cast<int64_t>(samples.size());
    in.droppedTo = at + static_cast<int64_t>(samples.size());
    samples.clear();
  }
  if (samples.empty() && !newStream) return;
  const bool moved = !samples.empty() && std::exchange(in.timelineMoved, false);
  ++in.posted;
  in.queuedSamples += samples.size() + tail.size();
  in.queued.push_back({std::move(samples), std::move(tail), at, newStream, moved, true});
  if (!std::exchange(in.drainQueued, true)) {
    mixer_->async([self = shared_from_this(), channel] { self->drain(channel, self->drainReach()); });
  }
}

void Session::endStream(int channel) {
  Input& in = inputOf(channel);
  std::lock_guard lock(in.mutex);
  std::vector<int16_t> tail = in.resampler.endStream();
  in.queuedSamples += tail.size();
  in.queued.push_back({{}, std::move(tail), 0, true, false, false});
  if (!std::exchange(in.drainQueued, true)) {
    mixer_->async([self = shared_from_this(), channel] { self->drain(channel, self->drainReach()); });
  }
}

int64_t Session::drainReach() const { return flushedSamples_ + kDrainReachSamples; }

void Session::drain(int channel, int64_t reach) {
  Input& in = inputOf(channel);
  std::vector<Placement> batch;
  {
    std::lock_guard lock(in.mutex);
    batch.swap(in.queued);
    in.queuedSamples = 0;
    in.drainQueued = false;
  }
  Channel& target = channelOf(channel);
  // Audio far ahead of what was written waits for it, but none is captured a
  // minute after the present: such a stamp is wrong, the channel's to ignore,
  // and held here it would hold up everything behind it until its time came.
  const int64_t wrong = positionNow(0) + kStreamRules.maxAheadSamples;
  auto held = batch.begin();
  for (; held != batch.end(); ++held) {
    if (!held->samples.empty() && held->at > reach && held->at <= wrong) break;
    if (held->fromBuffer) ++in.placed;
    if (held->newStream) target.endStream(held->tail);
    if (!held->samples.empty()) target.put(held->samples, held->at, held->moved);
  }
  if (held == batch.end()) return;
  // Ahead of what came meanwhile, for a drain after the next emission.
  std::lock_guard lock(in.mutex);
  for (auto p = held; p != batch.end(); ++p) in.queuedSamples += p->samples.size() + p->tail.size();
  in.queued.insert(in.queued.begin(), std::make_move_iterator(held), std::make_move_iterator(batch.end()));
}

void Session::reportDropped(bool final) {
  bool dropped = false;
  for (int channel : {1, 2}) {
    Input& in = inputOf(channel);
    std::lock_guard lock(in.mutex);
    if (in.droppedSamples == 0) continue;
    if (!stall_) stall_ = Stall{0, 0, in.droppedFrom, in.droppedTo};
    (channel == 1 ? stall_->me : stall_->them) += in.droppedSamples;
    stall_->from = std::min(stall_->from, in.droppedFrom);
    stall_->to = std::max(stall_->to, in.droppedTo);
    in.droppedSamples = 0;
    dropped = true;
  }
  // A stall is over once a tick finds nothing more dropped since the last.
  if (!stall_ || (dropped && !final)) return;
  base::log("standard output was not read: left out " + seconds(stall_->me) + " s of me and " + seconds(stall_->them) +
            " s of them beyond " + seconds(static_cast<int64_t>(kBacklogSamples)) + " s held, between " +
            seconds(stall_->from) + " s and " + seconds(stall_->to) + " s into the session; silence in their place");
  stall_.reset();
}

void Session::endQuietStream(int channel) {
  // A source that pauses (a player that ended, a tap with nothing linked)
  // delivers nothing more: the end of its audio would stay in the converter
  // until its next buffer or the stop, by then written out as silence. Its
  // buffers come at most a buffer's length apart, a little more on a busy
  // machine: quiet for longer, the stream has ended.
  Input& in = inputOf(channel);
  std::vector<int16_t> tail;
  {
    std::lock_guard lock(in.mutex);
    const double quiet = base::hostSeconds(platform::current().clock().now()) - in.lastSeconds;
    if (!in.resampler.inStream() || in.posted != in.placed || !streamWentQuiet(quiet, in.lastBufferSeconds)) return;
    tail = in.resampler.endStream();
  }
  channelOf(channel).endStream(tail);
}

void Session::emitUpTo(int64_t target, bool completely) {
  // The canceller takes whole blocks, and hands each back cleaned `latency`
  // samples later: a tick writes `me` only as far as the blocks it has been
  // given come back, which holds audio back by less than one block more than
  // that latency. The stop writes everything up to its moment.
  constexpr auto kBlock = static_cast<int64_t>(EchoCanceller::kBlock);
  const int64_t final = echo_ && !completely && target > 0 ? target - target % kBlock : target;
  if (echo_ && !completely) target = final - static_cast<int64_t>(echo_->latency());
  // All of it at once: a frame's end need not fall on a block's, and a block
  // that came back across it would be written half cleaned.
  if (echo_ && flushedSamples_ < target) cancelEcho(target, final);
  while (flushedSamples_ < target) {
    const int64_t upTo = std::min(flushedSamples_ + kSamplesPerFrame, target);
    // A parent reads a pair as one unit: no reply between its two frames.
    waitingToWrite_ = true;
    std::lock_guard pair(base::outputLock);
    waitingToWrite_ = false;
    me_.flush(upTo);
    them_.flush(upTo);
    flushedSamples_ = upTo;
  }
  // The marker is made on the control queue: a file system can keep the
  // mixer waiting, and so can whatever another program put under its name.
  if (them_.heardSound() && !std::exchange(grantHandedOver_, true)) {
    settings::control->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->rememberGrant();
    });
  }
}

void Session::rememberGrant() {
  if (!grantRemembered_.exchange(true)) permissions::rememberSystemAudioGrant();
}

void Session::cancelEcho(int64_t upTo, int64_t final) {
  // `me` is cleaned in place on the channel, which holds the positions from
  // flushedSamples_ on: each block given at `fed` comes back for `fed` less
  // the latency, where it replaces what went in. Positions from `final` on
  // are not there yet, or past the stop: the canceller gets silence for them.
  constexpr auto kBlock = static_cast<int64_t>(EchoCanceller::kBlock);
  const auto latency = static_cast<int64_t>(echo_->latency());
  const int64_t feedTo = upTo + latency;
  const int64_t lastBlockEnd = (feedTo + kBlock - 1) / kBlock * kBlock;
  const int64_t known = std::min(lastBlockEnd, final);
  const std::span<int16_t> me = me_.unwritten(known);
  const std::span<const int16_t> them = them_.unwritten(known);
  std::array<int16_t, EchoCanceller::kBlock> near;
  std::array<int16_t, EchoCanceller::kBlock> far;
  for (; echoFed_ < feedTo; echoFed_ += kBlock) {
    const int64_t from = echoFed_ - flushedSamples_;
    const auto n = static_cast<size_t>(std::clamp<int64_t>(known - echoFed_, 0, kBlock));
    near.fill(0);
    far.fill(0);
    std::copy_n(me.begin() + from, n, near.begin());
    std::copy_n(them.begin() + from, n, far.begin());
    echo_->process(near, far);
    // Back comes the block at echoFed_ - latency: before the start (the
    // canceller's first blocks) or past upTo (the stop's padding) it is dropped.
    const int64_t out = echoFed_ - latency;
    const int64_t first = std::max(out, flushedSamples_);
    const int64_t last = std::min(out + kBlock, upTo);
    for (int64_t pos = first; pos < last; ++pos)
      me[static_cast<size_t>(pos - flushedSamples_)] = near[static_cast<size_t>(pos - out)];
  }
}

int64_t Session::positionNow(double lagSeconds) const {
  // Exact in integers: elapsed ticks to whole samples, rounded down, less the
  // lag in samples. Subtracting and scaling second counts as doubles would now
  // and then land one sample short of the moment.
  __extension__ using Wide = unsigned __int128;
  const uint64_t elapsed = platform::current().clock().now() - startTicks_;
  const Wide numerator = Wide(elapsed) * base::timebase.numerator * static_cast<uint64_t>(settings::sampleRate);
  const Wide denominator = Wide(base::timebase.denominator) * 1'000'000'000u;
  const auto samples = static_cast<int64_t>(numerator / denominator);
  return samples - static_cast<int64_t>(std::llround(lagSeconds * settings::sampleRate));
}

void Session::tick() {
  // The moment first, then what the sources handed over up to it: it must be
  // on the channels before its positions are written. Read after the drain,
  // a clock that moved on meanwhile (a mixer preempted in between) would have
  // the tick write as silence audio that arrived in time, and then drop it
  // as late.
  const int64_t target = positionNow(settings::latencySeconds);
  drain(1, drainReach());
  drain(2, drainReach());
  reportDropped(false);
  endQuietStream(1);
  endQuietStream(2);
  emitUpTo(target, false);
}

void Session::stop() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (microphone_) {
    microphone_->stop();
    microphone_.reset();
  }
  if (tap_) {
    tap_->stop();
    tap_.reset();
  }
  // No buffer is being converted any more: what the converters still hold
  // is captured audio, and goes on the channels before the final flush.
  endStream(1);
  endStream(2);
  // After every buffer accepted before the sources stopped: complete both
  // streams up to this moment, silence where a source delivered nothing.
  mixer_->sync([this] {
    emitUpTo(positionNow(0), true);
    reportDropped(true);
    const auto& me = me_.losses();
    const auto& them = them_.losses();
    // A clean recording has nothing to report. The sources report what they
    // lost themselves; the silence placed for it is told alongside.
    if (me.lateSamples + them.lateSamples == 0) return;
    base::log("session losses: me " + std::to_string(me.lateSamples) + " late samples discarded, " +
              std::to_string(me.gapSamples) + " samples of silence placed before streams that jumped ahead; them " +
              std::to_string(them.lateSamples) + " late samples discarded, " + std::to_string(them.gapSamples) +
              " samples of silence placed");
  });
  // What the final flush handed over may be queued behind us, and the
  // program may end when we return.
  if (grantHandedOver_) rememberGrant();
}

void Session::end(const std::string& reason) {
  settings::control->async([self = shared_from_this(), reason] {
    if (self->ended_) return;
    if (current != self) return;
    self->ended_ = true;
    self->stop();
    current.reset();
    base::sendJSON({{"event", "ended"}, {"reason", reason}});
  });
}

}  // namespace qelo::session
