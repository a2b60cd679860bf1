// SPDX-License-Identifier: MIT
#include "audio/session/channel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/base/frames.h"
#include "audio/base/log.h"

namespace qelo::session {

namespace {

constexpr double kSampleRate = 16000.0;

// Following a source's clock within a stream. The loop's natural frequency is
// 0.03 per buffer, damped by 0.7: about 35 buffers to settle (3.5 s of 0.1 s
// buffers), and stamp jitter of a few samples moves the estimate by a
// fraction of one.
constexpr double kLoopOmega = 0.03;
constexpr double kOffsetGain = 1.4142135623730951 * kLoopOmega;
constexpr double kRateGain = kLoopOmega * kLoopOmega;
// No real device is 0.2 % off; an estimate beyond that is noise.
constexpr double kMaxRate = 2e-3;
constexpr double kErrorSmoothing = 0.125;
// Losses are logged at most this often, in timeline samples.
constexpr int64_t kLossReportInterval = 10 * static_cast<int64_t>(kSampleRate);
// A sample is dropped or repeated when the estimate is this far from the
// shift applied: half a sample, and a margin against going back and forth.
constexpr double kSlipAt = 0.75;

// Magnitude above 64, taken in int so that -32768 counts and cannot overflow.
bool isSound(int16_t s) { return static_cast<uint32_t>(int32_t{s} + 64) > 128u; }

}  // namespace

bool streamWentQuiet(double quietSeconds, double bufferSeconds) {
  return quietSeconds > std::max(kStreamRules.quietSeconds, kStreamRules.quietBuffers * bufferSeconds);
}

Channel::Channel(uint8_t kind) : kind_(kind) {}

Channel::Verdict Channel::judge(size_t count, int64_t at, bool timelineMoved) const {
  // Small stamp jitter must not open gaps or overlaps between consecutive
  // buffers, so a buffer follows the previous one unless its stamp is clearly
  // elsewhere.
  const bool continuing =
      next_ && *next_ - at <= kStreamRules.resyncSamples && at - *next_ <= kStreamRules.resyncSamples;
  const int64_t position = continuing ? *next_ : at;
  // No source is that far ahead of what the mixer has written: the stamp is
  // wrong, and filling the gap would take memory without bound.
  if (position - (emitted_ + static_cast<int64_t>(pendingSize())) > kStreamRules.maxAheadSamples) {
    return {{Place::ignored, position, 0}, {}};
  }
  if (!continuing) return {{Place::starts, at, 0}, {}};
  if (timelineMoved) {
    // The silence before it counts as a gap, as that of a jump read below.
    const int64_t ahead = at - *next_;
    return {{Place::moved, at, ahead > kStreamRules.gapSamples ? ahead : 0}, {}};
  }
  // An empty buffer carries no stamp worth reading.
  if (count == 0) return {{Place::continues, position, 0}, {}};
  const StreamClock::Read read = clock_.read(at, *next_);
  switch (read.reading) {
    case StreamClock::Reading::lost: {
      const int64_t gap = std::llround(read.error);
      return {{Place::gap, position + gap, gap}, read};
    }
    case StreamClock::Reading::stepped:
      return {{Place::step, at, 0}, read};
    default:
      return {{Place::continues, position, 0}, read};
  }
}

Channel::Judgement Channel::put(std::span<const int16_t> samples, int64_t at, bool timelineMoved) {
  const Verdict verdict = judge(samples.size(), at, timelineMoved);
  const Judgement& judgement = verdict.judgement;
  if (judgement.place == Place::ignored) {
    // As if never delivered, so the stream goes on where it was.
    if (!wildReported_) {
      base::log("channel " + std::to_string(kind_) + ": ignored a buffer stamped " +
                std::to_string((judgement.position - emitted_) / static_cast<int64_t>(kSampleRate)) +
                " s ahead of the output");
    }
    wildReported_ = true;
    return judgement;
  }
  wildReported_ = false;
  if (!heardSound_) heardSound_ = std::ranges::any_of(samples, isSound);

  switch (judgement.place) {
    case Place::continues:
    case Place::gap:
      if (!samples.empty()) clock_.take(verdict.read);
      break;
    default:
      // The stream's clock is learnt anew from here.
      clock_ = StreamClock{};
      break;
  }
  if (judgement.gap > 0) {
    ++losses_.gaps;
    losses_.gapSamples += judgement.gap;
  }
  if (!samples.empty()) {
    clock_.last = static_cast<int64_t>(samples.size());
    samples = slip(samples);
  }
  // Advanced even for a buffer dropped below as late, so that its successor
  // still continues after it.
  next_ = judgement.position + static_cast<int64_t>(samples.size());
  place(samples, judgement.position);
  return judgement;
}

Channel::StreamClock::Read Channel::StreamClock::read(int64_t at, int64_t next) const {
  // Where the stamp puts this buffer against where the stream's own count
  // puts it, less what the loop already expects there.
  const double e = static_cast<double>(at - (next - shift)) - offset;
  if (e > kStreamRules.gapSamples) return {Reading::lost, e};
  // Drift moves that distance by a fraction of a sample per buffer. One such
  // stamp now and then was taken at an odd moment (the first cycle on
  // another driver is stamped far off); the next one off by the same amount
  // shows that the stream itself took a step (it moved to another driver,
  // the quantum or the latency changed: on PipeWire 1.4 a change of quantum
  // moved one stream by 14 samples, and the microphone of a call whose
  // player reopened at 44.1 kHz by 4). Jitter either way leaves the running
  // mean in the middle.
  const double stepAt = std::max(kStreamRules.stepSamples, kStreamRules.stepJitters * jitter);
  if (std::abs(e - error) <= stepAt || std::abs(e - meanError) <= stepAt) return {Reading::fits, e};
  if (!step) return {Reading::odd, e};
  if (std::abs(e - *step) <= kStreamRules.stepAgreement) return {Reading::stepped, e};
  // Off again, by as much more again as the stamp before it moved from the
  // estimate: no step but a clock the loop has not learnt yet, running away
  // faster per buffer than a step needs to be (long buffers, a source far
  // off). Waiting for two stamps to agree would leave it unfollowed until it
  // drifted a resynchronisation away; the stamps' line is taken at once.
  const double moved = *step - error;
  const double further = e - *step;
  if (std::abs(further - moved) > kStreamRules.stepAgreement) return {Reading::odd, e};
  return {Reading::runaway, e};
}

void Channel::StreamClock::take(const Read& r) {
  switch (r.reading) {
    case Reading::lost: {
      // The stream's count moves on by the lost stretch; the estimate of its
      // clock stays as it was.
      step.reset();
      error = meanError = r.error - static_cast<double>(std::llround(r.error));
      return;
    }
    case Reading::odd:
      step = r.error;
      return;
    case Reading::stepped:
      // Placed anew: the clock starts over (see put).
      return;
    case Reading::runaway: {
      const double further = r.error - *step;
      step.reset();
      error = meanError = 0;
      offset += r.error;
      rate = std::clamp(rate + further / static_cast<double>(last), -kMaxRate, kMaxRate);
      return;
    }
    case Reading::fits:
      break;
  }
  step.reset();
  error = r.error;
  jitter += kErrorSmoothing * (std::abs(r.error - meanError) - jitter);
  meanError += kErrorSmoothing * (r.error - meanError);
  offset += kOffsetGain * r.error;
  rate = std::clamp(rate + kRateGain * r.error / static_cast<double>(last), -kMaxRate, kMaxRate);
}

std::span<const int16_t> Channel::slip(std::span<const int16_t> samples) {
  const auto count = static_cast<int64_t>(samples.size());
  // Over the buffer the estimate is a straight line from `first`: when both
  // its ends are close enough to the shift applied, nothing slips.
  const double first = clock_.offset - static_cast<double>(clock_.shift);
  clock_.offset += clock_.rate * static_cast<double>(count);
  if (std::abs(first) <= kSlipAt && std::abs(first + clock_.rate * static_cast<double>(count - 1)) <= kSlipAt) {
    return samples;
  }
  slipped_.clear();
  slipped_.reserve(samples.size() + 16);
  double ahead = first;
  for (const int16_t sample : samples) {
    if (ahead > kSlipAt) {
      // The stamps are later than the count: this sample takes two places.
      slipped_.push_back(sample);
      ++clock_.shift;
      ahead -= 1;
    } else if (ahead < -kSlipAt) {
      // Earlier: this one is left out.
      --clock_.shift;
      ahead += 1 + clock_.rate;
      continue;
    }
    slipped_.push_back(sample);
    ahead += clock_.rate;
  }
  return slipped_;
}

void Channel::place(std::span<const int16_t> samples, int64_t position) {
  const auto count = static_cast<int64_t>(samples.size());
  int64_t off = position - emitted_;
  if (off < 0) {
    // Its time has been written out already; or it was captured before the
    // session's start (a stream placed anew at its first stamps), which is
    // no loss: the recording never had those positions.
    losses_.lateSamples += std::min(-off, count) - std::clamp<int64_t>(-position, 0, std::min(-off, count));
    if (-off >= count) return;
    samples = samples.subspan(static_cast<size_t>(-off));
    off = 0;
  } else if (count == 0) {
    return;
  }
  const size_t end = static_cast<size_t>(off) + samples.size();
  if (pendingSize() < end) store_.resize(head_ + end);  // a gap becomes silence
  std::memcpy(store_.data() + head_ + static_cast<size_t>(off), samples.data(), samples.size_bytes());
}

void Channel::endStream(std::span<const int16_t> tail) {
  // Right after the stream's last buffer, as the converter gave it.
  if (!next_) return;
  if (!heardSound_) heardSound_ = std::ranges::any_of(tail, isSound);
  place(tail, *next_);
  next_.reset();
}

std::span<int16_t> Channel::unwritten(int64_t upTo) {
  const int64_t n = upTo - emitted_;
  if (n <= 0) return {};
  const auto count = static_cast<size_t>(n);
  // Positions nothing was placed on go out as silence, so the stream keeps its
  // length and stays aligned with the other channel.
  if (pendingSize() < count) store_.resize(head_ + count);
  return {store_.data() + head_, count};
}

void Channel::flush(int64_t upTo) {
  const std::span<const int16_t> stretch = unwritten(upTo);
  if (stretch.empty()) return;
  const size_t count = stretch.size();
  head_ += count;
  emitted_ = upTo;
  reportLosses();

  if constexpr (std::endian::native == std::endian::little) {
    base::sendFrame(kind_, std::as_bytes(stretch));
  } else {
    std::vector<std::byte> payload(2 * count);
    for (size_t i = 0; i < count; ++i) {
      const auto v = static_cast<uint16_t>(stretch[i]);
      payload[2 * i] = std::byte(v & 0xFF);
      payload[2 * i + 1] = std::byte(v >> 8);
    }
    base::sendFrame(kind_, payload);
  }

  // Drop the emitted prefix only once it is at least as long as what remains,
  // so each sample is moved at most once on average.
  if (head_ == store_.size()) {
    store_.clear();
    head_ = 0;
  } else if (head_ >= store_.size() - head_) {
    store_.erase(store_.begin(), store_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

void Channel::reportLosses() {
  // Only what the channel itself threw away: silence before a stream whose
  // time jumped ahead is no loss by itself (see StreamRules::gapSamples).
  if (losses_.lateSamples == reported_.lateSamples) return;
  // The first loss at once, then at most one line per interval: a starved
  // consumer loses something every buffer.
  if (lastReport_ >= 0 && emitted_ - lastReport_ < kLossReportInterval) return;
  base::log("channel " + std::to_string(kind_) + ": " + std::to_string(losses_.lateSamples - reported_.lateSamples) +
            " samples came too late and were discarded");
  reported_ = losses_;
  lastReport_ = emitted_;
}

}  // namespace qelo::session
