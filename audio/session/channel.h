// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qelo::session {

// The sample timeline of one captured source: 16 kHz mono int16 samples,
// position 0 being the session's start. Converted buffers are placed by their
// time stamps; the mixer takes finished stretches off the front as frames.
// Used from one serial context only; it has no lock.
class Channel {
 public:
  explicit Channel(uint8_t kind);

  uint8_t kind() const { return kind_; }
  // Whether any sample ever given to put() had a magnitude above 64.
  bool heardSound() const { return heardSound_; }

  // Places samples whose first one was captured at timeline position `at`.
  // A buffer continues the previous one unless its own position is more than
  // the resynchronisation distance away; stretches already emitted are dropped.
  // Within a stream the channel follows the source's clock: where the stamps
  // show it running fast or slow against the timeline, a sample is dropped or
  // repeated now and then, so that the stream stays where its stamps put it.
  // A buffer whose source says that its timeline moved (timelineMoved) goes
  // where its stamp puts it, however close to its predecessor's end that is;
  // the stream's clock is learnt anew from there.
  void put(std::span<const int16_t> samples, int64_t at, bool timelineMoved = false);
  // Ends the stream the puts so far belong to: tail goes right after its last
  // buffer, and the next put is placed by its own position alone, however
  // close to the old stream it lands (a source restarted, or its converter
  // was replaced: the new stream continues nothing).
  void endStream(std::span<const int16_t> tail);
  // Samples held for positions not yet emitted, and the room kept for them.
  size_t pendingSamples() const { return pendingSize(); }
  size_t heldCapacity() const { return store_.capacity(); }
  // The positions emitted ..< upTo as the next flush(upTo) writes them,
  // silence where nothing was placed, to be changed in place before that
  // (echo removal). Valid until the next put, endStream or flush.
  std::span<int16_t> unwritten(int64_t upTo);
  // Writes the positions emitted ..< upTo as one frame of this channel's kind,
  // silence where nothing was placed. Nothing happens when upTo <= emitted.
  void flush(int64_t upTo);

  // What was lost so far: samples that came after their time was written out
  // (discarded); and the silence put where a continuing stream's stamps
  // jumped ahead (audio the source lost, or a jump of the source's timeline).
  struct Losses {
    int64_t lateSamples = 0;
    int64_t gapSamples = 0;
    int64_t gaps = 0;
  };
  const Losses& losses() const { return losses_; }

 private:
  // How a stream's own count of samples runs against its stamps: a second
  // order loop following the offset between the two and how fast it grows,
  // smooth enough that stamp jitter moves nothing.
  struct Clock {
    double offset = 0;           // stamps less the stream's count, at the next sample
    double rate = 0;             // growth of that offset per sample
    int64_t shift = 0;           // samples repeated less samples dropped so far
    int64_t last = 0;            // samples since the previous estimate
    double error = 0;            // the last stamp taken into the estimate, less it
    double meanError = 0;        // and a running mean of those
    double jitter = 1.25;        // and of their distance from it; a new stream's
                                 // stamps count as unsteady until they show otherwise
    std::optional<double> step;  // how far off the previous stamp was, if it was
  };

  size_t pendingSize() const { return store_.size() - head_; }
  // Takes a continuing buffer's stamp into the estimate; false when this stamp
  // and the one before it show that the stream stepped, so that it must be
  // placed anew. Sets *gap to the samples the source lost before this buffer.
  bool follow(int64_t at, int64_t* gap);
  // The buffer with the samples dropped or repeated that the estimate asks for.
  std::span<const int16_t> slip(std::span<const int16_t> samples);
  void place(std::span<const int16_t> samples, int64_t position);

  const uint8_t kind_;
  // pending = store_[head_ ...]: element i is the sample at emitted_ + i.
  // Trimming the front only moves head_; the store is compacted now and then,
  // so a flush never shifts the whole backlog.
  std::vector<int16_t> store_;
  size_t head_ = 0;
  int64_t emitted_ = 0;
  std::optional<int64_t> next_;
  Clock clock_;
  std::vector<int16_t> slipped_;  // a buffer after slip(), reused
  bool heardSound_ = false;
  bool wildReported_ = false;  // one log line per run of wildly stamped buffers
  Losses losses_;
  Losses reported_;          // as of the last log line
  int64_t lastReport_ = -1;  // timeline position of the last log line
  void reportLosses();
};

}  // namespace qelo::session
