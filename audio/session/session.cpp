// SPDX-License-Identifier: MIT
#include "audio/session/session.h"

#include <algorithm>
#include <array>
#include <cmath>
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
// A source that delivered nothing for this long, and for this many of its
// buffers' lengths, has ended its stream.
constexpr double kQuietSeconds = 0.12;
constexpr double kQuietBuffers = 1.25;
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
  if (samples.empty() && !newStream) return;
  const bool moved = !samples.empty() && std::exchange(in.timelineMoved, false);
  // The samples start where the converter's output stood, which can be well
  // before this buffer's first frame: place them where they were captured.
  const auto at =
      static_cast<int64_t>(std::llround((time - startTime_) * settings::sampleRate - in.resampler.lastLag()));
  // Queued under the lock: the mixer gets the buffers in the order converted.
  ++in.posted;
  mixer_->async(
      [self = shared_from_this(), samples = std::move(samples), tail = std::move(tail), newStream, at, moved, channel] {
        Channel& target = self->channelOf(channel);
        ++self->inputOf(channel).placed;
        if (newStream) target.endStream(tail);
        if (!samples.empty()) target.put(samples, at, moved);
      });
}

void Session::endStream(int channel) {
  std::vector<int16_t> tail;
  {
    std::lock_guard lock(inputOf(channel).mutex);
    tail = inputOf(channel).resampler.endStream();
  }
  mixer_->async(
      [self = shared_from_this(), tail = std::move(tail), channel] { self->channelOf(channel).endStream(tail); });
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
    if (!in.resampler.inStream() || in.posted != in.placed ||
        quiet <= std::max(kQuietSeconds, kQuietBuffers * in.lastBufferSeconds))
      return;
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
    std::lock_guard pair(base::outputLock);
    me_.flush(upTo);
    them_.flush(upTo);
    flushedSamples_ = upTo;
  }
  if (them_.heardSound()) permissions::rememberSystemAudioGrant();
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
  endQuietStream(1);
  endQuietStream(2);
  emitUpTo(positionNow(settings::latencySeconds), false);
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
