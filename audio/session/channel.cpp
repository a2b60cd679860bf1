#include "audio/session/channel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "audio/base/output.h"

namespace qelo::session {

namespace {

// Timeline rate and how far a buffer's own time stamp may drift from the
// continuous position before the channel trusts the stamp instead.
constexpr double kSampleRate = 16000.0;
constexpr double kResyncSeconds = 0.2;
// Silence a buffer may open before itself; far beyond any real source's gap.
constexpr int64_t kMaxGapSamples = 60 * static_cast<int64_t>(kSampleRate);

// Magnitude above 64, taken in int so that -32768 counts and cannot overflow.
bool isSound(int16_t s) { return static_cast<uint32_t>(int32_t{s} + 64) > 128u; }

}  // namespace

Channel::Channel(uint8_t kind) : kind_(kind) {}

void Channel::put(std::span<const int16_t> samples, int64_t at) {
  const auto resync = static_cast<int64_t>(kResyncSeconds * kSampleRate);
  // Small stamp jitter must not open gaps or overlaps between consecutive
  // buffers, so a buffer follows the previous one unless its stamp is clearly
  // elsewhere (a stall, a device switch, a clock jump).
  int64_t position = next_.value_or(at);
  if (position - at > resync || at - position > resync) position = at;
  const auto count = static_cast<int64_t>(samples.size());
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
  // Advanced even for a buffer dropped below as late, so that its successor
  // still continues after it.
  next_ = position + count;

  if (!heardSound_) heardSound_ = std::ranges::any_of(samples, isSound);

  int64_t off = position - emitted_;
  if (off < 0) {
    if (-off >= count) return;  // its time has been written out already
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
  if (next_ && !tail.empty()) put(tail, *next_);
  next_.reset();
}

void Channel::flush(int64_t upTo) {
  const int64_t n = upTo - emitted_;
  if (n <= 0) return;
  const auto count = static_cast<size_t>(n);
  // Positions nothing was placed on go out as silence, so the stream keeps its
  // length and stays aligned with the other channel.
  if (pendingSize() < count) store_.resize(head_ + count);
  const std::span<const int16_t> stretch(store_.data() + head_, count);
  head_ += count;
  emitted_ = upTo;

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

}  // namespace qelo::session
