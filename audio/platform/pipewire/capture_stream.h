// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/platform/pipewire/connection.h"

namespace qelo::platform::pipewire {

// Interleaved float32 audio copied out of the realtime thread.
class SlotPool {
 public:
  SlotPool(size_t slots, size_t capacityFrames, uint32_t channels);

  struct Slot {
    std::vector<float> samples;  // capacityFrames * channels
    uint32_t frames = 0;
    uint64_t hostTime = 0;
    bool timelineMoved = false;  // not continuing the slot before it
    std::atomic<int> state{0};   // 0 free, 1 being filled, 2 handed over
  };
  Slot& slot(size_t i) { return slots_[i]; }
  size_t size() const { return slots_.size(); }
  size_t capacityFrames() const { return capacityFrames_; }
  uint32_t channels() const { return channels_; }
  // Realtime side: a free slot marked as being filled, or -1.
  int acquire();
  void release(size_t i) { slots_[i].state.store(0, std::memory_order_release); }

 private:
  std::vector<Slot> slots_;
  const size_t capacityFrames_;
  const uint32_t channels_;
};

// A captured stretch of audio. The slot goes back to the pool when the last
// holder of the chunk lets go of it.
struct Chunk {
  std::shared_ptr<SlotPool> pool;
  size_t index = 0;
  uint32_t rate = 0;
  Chunk(std::shared_ptr<SlotPool> p, size_t i, uint32_t r) : pool(std::move(p)), index(i), rate(r) {}
  ~Chunk() { pool->release(index); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  const SlotPool::Slot& slot() const { return pool->slot(index); }
};

struct CaptureConfig {
  std::string nodeName;
  std::string description;
  uint32_t rate = 48000;
  uint32_t channels = 2;
  // Let the session manager link the stream (to its target or the default source).
  bool autoconnect = false;
  std::optional<std::string> target;
  // Frames gathered before a chunk is handed over; 0: one chunk per cycle.
  uint32_t chunkFrames = 0;
  // The target is a sink, whose monitor is to be captured.
  bool captureSink = false;
  // Out of the session manager's sight: a media class it does not manage, so
  // that it never makes the stream anyone's target (a player naming it in
  // target.object plays where it would otherwise).
  bool unmanaged = false;
};

// How long a stop waits for the graph's next cycle to finish the chunk being
// gathered (CaptureStream::handOverHeld): a cycle of the largest quantum, and
// room for a loaded machine.
inline constexpr std::chrono::milliseconds kLastCycleWait{100};

// A capture stream whose buffers are copied in the realtime thread into a
// pool and handed, as chunks, to onChunk on the loop thread (lock held).
// Create, use and destroy with the connection's lock held.
class CaptureStream {
 public:
  enum class State { connecting, ready, failed };
  using ChunkHandler = std::function<void(std::shared_ptr<const Chunk>)>;
  using StateHandler = std::function<void()>;

  // Absent when the daemon refuses the stream.
  static std::unique_ptr<CaptureStream> create(Connection& connection, const CaptureConfig& config,
                                               ChunkHandler onChunk, StateHandler onStateChange);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  State state() const { return state_; }
  // Our node's id in the graph; 0 until the daemon has made it.
  uint32_t nodeId() const;
  // The format the daemon settled on; 0 until it has.
  uint32_t negotiatedRate() const { return negotiatedRate_; }
  uint32_t negotiatedChannels() const { return negotiatedChannels_; }
  uint64_t droppedCycles() const { return dropped_.load(std::memory_order_relaxed); }
  // Hands over the chunk still being gathered as well, which the realtime
  // thread finishes in its next cycle: waits at most `wait` for that cycle,
  // and finishes the chunk itself when the graph does not run. For a stop
  // that must not lose the last fraction of a chunk.
  void handOverHeld(std::chrono::milliseconds wait);

 private:
  struct Callbacks;
  friend struct Callbacks;
  CaptureStream(Connection& connection, const CaptureConfig& config, ChunkHandler onChunk, StateHandler onStateChange);
  void handOff(size_t index);
  void handOffFinished();
  // Realtime thread: adds what the graph ran before this call's buffers and
  // after the previous call's to missedNs_.
  void countMissed(const pw_time& t, uint64_t olderFrames, uint32_t newestFrames);
  // Loop thread: logs cycles dropped and audio missed since the last report.
  void reportDropped(bool final);
  // Loop thread: logs once per process whether the callbacks run realtime.
  void reportScheduling();
  // Realtime thread: adds one buffer to the slot being filled. Stamps further
  // than exactNs from where the previous buffer ended start a slot of their
  // own, marked as on a timeline that moved.
  void append(const std::byte* data, uint32_t frames, uint64_t firstFrameTime, int64_t exactNs);
  void finishSlot();
  // Realtime thread, at the end of a cycle: finishes the slot being filled
  // when handOverHeld asks for it.
  void finishHeldIfAsked();
  // Any thread but the realtime one: finishes the slot being filled once no
  // realtime cycle runs, or lets the running cycle finish it. A stream that
  // stops being scheduled (its last linked player has gone) would otherwise
  // hold up to a chunk of that player's last audio until the next cycle,
  // which may never come.
  void finishHeldNow();

  Connection& connection_;
  const CaptureConfig config_;
  const ChunkHandler onChunk_;
  const StateHandler onStateChange_;
  std::shared_ptr<SlotPool> pool_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  State state_ = State::connecting;
  uint32_t negotiatedRate_ = 0;
  uint32_t negotiatedChannels_ = 0;
  // Realtime thread only, or whoever holds owner_.
  int filling_ = -1;
  uint64_t nextFrameTime_ = 0;
  uint64_t heldBefore_ = 0;    // pw_time.buffered after the previous cycle
  bool timelineMoved_ = true;  // for the next slot; a new stream continues nothing
  std::atomic<uint64_t> dropped_{0};
  int64_t coveredUntilNs_ = -1;  // graph time where the previous call's audio ended
  int64_t lastCallNs_ = 0;       // host time of the previous call's cycle
  // Set by the loop thread when the stream stops being scheduled (nothing
  // linked, or the graph suspended it); the realtime thread's next cycle then
  // starts the loss count afresh, as the time in between was no loss.
  std::atomic<bool> wasIdle_{false};
  uint32_t cycleFrames_ = 0;  // the previous call's newest buffer, in frames
  uint32_t cycleRate_ = 0;    // and the graph's rate then
  std::atomic<uint64_t> missedNs_{0};
  // The realtime thread's scheduling, seen in its first cycle: policy and
  // priority, -1 until then.
  std::atomic<int> schedPolicy_{-1};
  int schedPriority_ = 0;                // written before schedPolicy_ is published
  std::atomic<bool> finishHeld_{false};  // set by the loop thread, cleared by whoever finishes the slot
  // Who works on the realtime thread's fields right now: the realtime
  // callback for its cycle, or another thread for finishHeldNow. A cycle
  // that finds them taken is skipped; its buffers wait for the next one.
  enum Owner : int { kNobody, kRealtime, kOther };
  std::atomic<int> owner_{kNobody};
  // Finished slots in the order they were filled, pushed by the realtime
  // thread and taken on the loop thread, which the event wakes. Every entry
  // not taken yet is a slot still held, so the ring (one entry per slot)
  // never overflows. The event goes with the stream: nothing is handed over
  // once it is gone.
  std::vector<uint32_t> finished_;
  std::atomic<uint32_t> finishedCount_{0};
  uint32_t handedOver_ = 0;        // loop thread only
  uint64_t reportedDropped_ = 0;   // loop thread only
  uint64_t reportedMissedNs_ = 0;  // loop thread only
  int64_t lastDropReport_ = 0;     // loop thread only
  spa_source* finishedEvent_ = nullptr;
  bool bufferedAtStreamRate_;  // the unit of pw_time.buffered, by library generation
};

}  // namespace qelo::platform::pipewire
