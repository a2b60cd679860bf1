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

// Timeline rate and how far a buffer's own time stamp may drift from the
// continuous position before the channel trusts the stamp instead.
constexpr double kSampleRate = 16000.0;
constexpr double kResyncSeconds = 0.2;
// Silence a buffer may open before itself; far beyond any real source's gap.
constexpr int64_t kMaxGapSamples = 60 * static_cast<int64_t>(kSampleRate);

// Following a source's clock within a stream. The loop's natural frequency is
// 0.03 per buffer, damped by 0.7: about 35 buffers to settle (3.5 s of 0.1 s
// buffers), and stamp jitter of a few samples moves the estimate by a
// fraction of one.
constexpr double kLoopOmega = 0.03;
constexpr double kOffsetGain = 1.4142135623730951 * kLoopOmega;
constexpr double kRateGain = kLoopOmega * kLoopOmega;
// No real device is 0.2 % off; an estimate beyond that is noise.
constexpr double kMaxRate = 2e-3;
// A stamp whose distance from the estimate jumps by well more than the
// stamps' own jitter, both from the previous stamp's and from where the
// stamps before it lay (their running mean, which jitter either way leaves in
// the middle), is off: drift moves that distance by a fraction of a sample per
// buffer. One such stamp now and then was taken at an odd moment (the first
// cycle on another driver is stamped far off); the next one off by the same
// amount, within kStepAgreement, shows that the stream itself took a step (it
// moved to another driver, the quantum or the latency changed: on PipeWire
// 1.4 a change of quantum moved one stream by 14 samples, and the microphone
// of a call whose player reopened at 44.1 kHz by 4), and it is placed anew by
// its stamp at once rather than crept towards it sample by sample. "Well
// more" is kStepJitters times the stamps' mean deviation from their running
// mean, and at least kStepSamples: the graph's own stamps are exact to a
// sample, so that a step of a quarter millisecond stands out, while a source
// whose stamps wander by a few samples still moves nothing.
constexpr double kStepSamples = 3;
constexpr double kStepJitters = 4;
constexpr double kStepAgreement = 2;
constexpr double kErrorSmoothing = 0.125;
// A stamp this much later than the estimate means the stream's time jumped
// ahead: the source lost audio (a cycle's buffer never reached us), or the
// graph's timeline itself moved on (the stream went to another driver, the
// quantum changed). Either way the buffer goes where it was captured at
// once, after silence, rather than close the hole by pulling later audio
// forward. Which of the two it was only the source can tell; it reports its
// own losses. 2 ms: far above the stamps' jitter (they come from the graph's
// clock), and below one cycle of any quantum a desktop graph runs with (256
// frames at 48 kHz are 85 samples here).
constexpr double kGapSamples = 32;
// Losses are logged at most this often, in timeline samples.
constexpr int64_t kLossReportInterval = 10 * static_cast<int64_t>(kSampleRate);
// A sample is dropped or repeated when the estimate is this far from the
// shift applied: half a sample, and a margin against going back and forth.
constexpr double kSlipAt = 0.75;

// Magnitude above 64, taken in int so that -32768 counts and cannot overflow.
bool isSound(int16_t s) { return static_cast<uint32_t>(int32_t{s} + 64) > 128u; }

}  // namespace

Channel::Channel(uint8_t kind) : kind_(kind) {}

void Channel::put(std::span<const int16_t> samples, int64_t at, bool timelineMoved) {
  const auto resync = static_cast<int64_t>(kResyncSeconds * kSampleRate);
  // Small stamp jitter must not open gaps or overlaps between consecutive
  // buffers, so a buffer follows the previous one unless its stamp is clearly
  // elsewhere (a stall, a device switch, a clock jump).
  bool continues = next_ && *next_ - at <= resync && at - *next_ <= resync;
  int64_t position = continues ? *next_ : at;
  // No source is that far ahead of what the mixer has written: the stamp is
  // wrong, and filling the gap would take memory without bound. Ignored as
  // if never delivered, so the stream goes on where it was.
  if (position - (emitted_ + static_cast<int64_t>(pendingSize())) > kMaxGapSamples) {
    if (!wildReported_) {
      base::log("channel " + std::to_string(kind_) + ": ignored a buffer stamped " +
                std::to_string((position - emitted_) / static_cast<int64_t>(kSampleRate)) + " s ahead of the output");
    }
    wildReported_ = true;
    return;
  }
  wildReported_ = false;
  if (!heardSound_) heardSound_ = std::ranges::any_of(samples, isSound);

  int64_t gap = 0;
  if (continues && timelineMoved) {
    // The silence before it counts as a gap, as that of a jump found below.
    if (at - *next_ > kGapSamples) {
      ++losses_.gaps;
      losses_.gapSamples += at - *next_;
    }
    continues = false;
    position = at;
  } else if (continues && !samples.empty() && !follow(at, &gap)) {
    continues = false;
    position = at;
  }
  if (gap > 0) {
    position += gap;
    ++losses_.gaps;
    losses_.gapSamples += gap;
  }
  if (!continues) clock_ = Clock{};
  if (!samples.empty()) {
    clock_.last = static_cast<int64_t>(samples.size());
    samples = slip(samples);
  }
  // Advanced even for a buffer dropped below as late, so that its successor
  // still continues after it.
  next_ = position + static_cast<int64_t>(samples.size());
  place(samples, position);
}

bool Channel::follow(int64_t at, int64_t* gap) {
  // Where the stamp puts this buffer against where the stream's own count
  // puts it, less what the loop already expects there.
  const double error = static_cast<double>(at - (*next_ - clock_.shift)) - clock_.offset;
  if (error > kGapSamples) {
    // The stream's count moves on by the lost stretch; the estimate of its
    // clock stays as it was.
    *gap = std::llround(error);
    clock_.step.reset();
    clock_.error = clock_.meanError = error - static_cast<double>(*gap);
    return true;
  }
  const double stepAt = std::max(kStepSamples, kStepJitters * clock_.jitter);
  if (std::abs(error - clock_.error) > stepAt && std::abs(error - clock_.meanError) > stepAt) {
    if (!clock_.step) {
      clock_.step = error;
      return true;
    }
    if (std::abs(error - *clock_.step) <= kStepAgreement) return false;
    // Off again, by as much more again as the stamp before it moved from the
    // estimate: no step but a clock the loop has not learnt yet, running away
    // faster per buffer than a step needs to be (long buffers, a source far
    // off). Waiting for two stamps to agree would leave it unfollowed until
    // it drifted a resynchronisation away; the stamps' line is taken at once.
    const double moved = *clock_.step - clock_.error;
    const double further = error - *clock_.step;
    if (std::abs(further - moved) > kStepAgreement) {
      clock_.step = error;
      return true;
    }
    clock_.step.reset();
    clock_.error = clock_.meanError = 0;
    clock_.offset += error;
    clock_.rate = std::clamp(clock_.rate + further / static_cast<double>(clock_.last), -kMaxRate, kMaxRate);
    return true;
  }
  clock_.step.reset();
  clock_.error = error;
  clock_.jitter += kErrorSmoothing * (std::abs(error - clock_.meanError) - clock_.jitter);
  clock_.meanError += kErrorSmoothing * (error - clock_.meanError);
  clock_.offset += kOffsetGain * error;
  const double rate = clock_.rate + kRateGain * error / static_cast<double>(clock_.last);
  clock_.rate = std::clamp(rate, -kMaxRate, kMaxRate);
  return true;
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
  // time jumped ahead is no loss by itself (see kGapSamples).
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
