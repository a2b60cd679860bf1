// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qelo::session {

// Every rule by which a buffer is judged against the stream it belongs to, in
// one place; positions are timeline samples (16 kHz). The channel places by
// all but the last two; the session ends a quiet stream by those, from when
// buffers arrive, as a stream that ended sends no stamp to judge.
struct StreamRules {
  // A buffer follows its predecessor unless its stamp lies further than this
  // from where that one ended, either way (a stall, a device switch, a clock
  // jump): then it starts a stream of its own. 0.2 s.
  int64_t resyncSamples = 3200;
  // A stamp this much later than the stream's clock expects means that the
  // stream's time jumped ahead: the source lost audio (a cycle's buffer never
  // reached us), or its timeline moved on; which of the two, only the source
  // can tell, and it reports its own losses. The buffer goes where it was
  // captured at once, after silence, rather than close the hole by pulling
  // later audio forward. 2 ms: far above the jitter of stamps that come from
  // an audio graph's clock, and below one cycle of any quantum a desktop
  // graph runs with (256 frames at 48 kHz are 85 samples here).
  double gapSamples = 32;
  // A stamp whose distance from the clock's estimate jumps by more than the
  // larger of stepSamples and stepJitters times the stamps' own jitter, both
  // from the previous stamp's and from their running mean, is off; the next
  // one off by the same amount, within stepAgreement, shows that the stream
  // took a step, and it is placed anew by its stamp at once rather than crept
  // towards sample by sample. An audio graph's stamps are exact to a sample,
  // so that a step of a quarter millisecond stands out, while a source whose
  // stamps wander by a few samples still moves nothing.
  double stepSamples = 3;
  double stepJitters = 4;
  double stepAgreement = 2;
  // Silence a buffer may open before itself, past what is held: far beyond
  // any real source's gap. A buffer stamped further ahead is ignored. 60 s.
  int64_t maxAheadSamples = 60 * 16000;
  // A source that delivered nothing for this long, and for this many of its
  // buffers' lengths, has ended its stream.
  double quietSeconds = 0.12;
  double quietBuffers = 1.25;
};
inline constexpr StreamRules kStreamRules{};

// Whether a source whose last buffer lasted bufferSeconds, and which has
// delivered nothing for quietSeconds since, has ended its stream.
bool streamWentQuiet(double quietSeconds, double bufferSeconds);

// What a buffer is to the stream it comes in, and so where it goes.
enum class Place {
  starts,     // by its stamp: there is no stream, or it lies a resync away from it
  continues,  // right after its predecessor, whatever jitter its stamp has
  gap,        // after its predecessor and silence: the source lost audio before it
  step,       // anew by its stamp: it and the stamp before agree that the stream stepped
  moved,      // by its stamp: its source says that its timeline moved before it
  ignored,    // nowhere: stamped further ahead than any real source lies
};

// The sample timeline of one captured source: 16 kHz mono int16 samples,
// position 0 being the session's start. Converted buffers are placed by their
// time stamps; the mixer takes finished stretches off the front as frames.
// Used from one serial context only; it has no lock.
class Channel {
 public:
  explicit Channel(uint8_t kind);

  // Whether any sample ever given to put() had a magnitude above 64.
  bool heardSound() const { return heardSound_; }

  struct Judgement {
    Place place = Place::starts;
    int64_t position = 0;  // where its first sample goes
    int64_t gap = 0;       // silence before it that counts as lost
  };
  // Places samples whose first one was captured at timeline position `at`,
  // as the buffer's judgement says (see Place and StreamRules); stretches
  // already emitted are dropped. Within a stream the channel follows the
  // source's clock: where the stamps show it running fast or slow against
  // the timeline, a sample is dropped or repeated now and then, so that the
  // stream stays where its stamps put it. timelineMoved: the source says
  // that its timeline was interrupted before this buffer.
  Judgement put(std::span<const int16_t> samples, int64_t at, bool timelineMoved = false);
  // Ends the stream the puts so far belong to: tail goes right after its last
  // buffer, and the next put is placed by its own position alone, however
  // close to the old stream it lands (a source restarted, or its converter
  // was replaced: the new stream continues nothing).
  void endStream(std::span<const int16_t> tail);
  // The room kept for samples not yet emitted.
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
  struct StreamClock {
    // How a continuing buffer's stamp reads against the estimate.
    enum class Reading {
      fits,     // within the stamps' jitter, or drift: taken into the estimate
      lost,     // a gap later: the count moves on by the lost stretch
      odd,      // off, and not (yet) agreeing with the stamp before it
      stepped,  // off by what the stamp before it was: the stream stepped
      runaway,  // off by as much more again: a clock the loop has not learnt
    };
    struct Read {
      Reading reading = Reading::fits;
      double error = 0;  // the stamp less where the estimate expects it
    };
    Read read(int64_t at, int64_t next) const;
    void take(const Read& read);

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
  // What a buffer of `count` samples stamped `at` is to the stream, and, for
  // one that continues it, how its stamp reads against the stream's clock.
  // Changes nothing: put() acts on it.
  struct Verdict {
    Judgement judgement;
    StreamClock::Read read;
  };
  Verdict judge(size_t count, int64_t at, bool timelineMoved) const;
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
  StreamClock clock_;
  std::vector<int16_t> slipped_;  // a buffer after slip(), reused
  bool heardSound_ = false;
  bool wildReported_ = false;  // one log line per run of wildly stamped buffers
  Losses losses_;
  Losses reported_;          // as of the last log line
  int64_t lastReport_ = -1;  // timeline position of the last log line
  void reportLosses();
};

}  // namespace qelo::session
