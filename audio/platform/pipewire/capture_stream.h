// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/library_version.h"
#include "audio/platform/pipewire/lost_cycles.h"
#include "audio/platform/pipewire/stream_time.h"

namespace qelo::platform::pipewire {

// Interleaved float32 audio copied out of the realtime thread.
class SlotPool {
 public:
  SlotPool(size_t slots, size_t capacityFrames, uint32_t channels);

  enum class SlotState : uint8_t { free, filling, handedOver };
  struct Slot {
    std::vector<float> samples;  // capacityFrames * channels
    uint32_t frames = 0;
    Stamp stamp;  // of its first frame
    std::atomic<SlotState> state{SlotState::free};
  };
  Slot& slot(size_t i) { return slots_[i]; }
  size_t size() const { return slots_.size(); }
  size_t capacityFrames() const { return capacityFrames_; }
  uint32_t channels() const { return channels_; }
  // Realtime side: a free slot, now being filled, or -1.
  int acquire();
  void release(size_t i) { slots_[i].state.store(SlotState::free, std::memory_order_release); }

 private:
  std::vector<Slot> slots_;
  const size_t capacityFrames_;
  const uint32_t channels_;
};

// A captured stretch of audio, on one timeline from its first frame to its
// last. The slot goes back to the pool when the last holder of the chunk lets
// go of it.
struct Chunk {
  Chunk(std::shared_ptr<SlotPool> pool, size_t index) : pool_(std::move(pool)), index_(index) {}
  ~Chunk() { pool_->release(index_); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // Interleaved frames of channels() samples each.
  std::span<const float> samples() const {
    const SlotPool::Slot& s = pool_->slot(index_);
    return {s.samples.data(), size_t(s.frames) * pool_->channels()};
  }
  uint32_t channels() const { return pool_->channels(); }
  const Stamp& stamp() const { return pool_->slot(index_).stamp; }

 private:
  const std::shared_ptr<SlotPool> pool_;
  const size_t index_;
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
  // A buffer's audio: interleaved float frames.
  struct Audio {
    const std::byte* data = nullptr;
    uint32_t frames = 0;
  };
  CaptureStream(Connection& connection, const CaptureConfig& config, ChunkHandler onChunk, StateHandler onStateChange);
  void handOff(size_t index);
  void handOffFinished();
  // Realtime thread, in its first cycle: names the thread and notes the
  // scheduling it runs with, for reportScheduling.
  void probeScheduling();
  // Realtime thread: stamps the buffers dequeued in one cycle, oldest first,
  // and keeps their audio. `time` is the cycle's time report.
  void record(const pw_time& time, std::span<pw_buffer* const> buffers);
  // Realtime thread: adds what the graph ran before this call's buffers and
  // after the previous call's to missedNs_.
  void countLost(const pw_time& time, uint64_t olderFrames, uint32_t newestFrames);
  // Realtime thread: adds a buffer to the slot being filled. A buffer on a
  // timeline that moved starts a slot of its own.
  void keep(const Audio& audio, const Stamp& stamp);
  void finishSlot();
  // Finishes the slot being filled when it holds audio, else frees it.
  void finishFilling();
  // Loop thread: logs cycles dropped and audio missed since the last report.
  void reportDropped(bool final);
  // Loop thread: logs once per process whether the callbacks run realtime.
  void reportScheduling();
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
  const LibraryGeneration generation_;
  std::shared_ptr<SlotPool> pool_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  State state_ = State::connecting;
  uint32_t negotiatedRate_ = 0;
  uint32_t negotiatedChannels_ = 0;
  // Realtime thread only, or whoever holds owner_.
  int filling_ = -1;
  // Host time where the audio kept last ended; none before the first buffer
  // and after one was dropped, so that the next one continues nothing.
  std::optional<uint64_t> keptUntil_;
  uint64_t heldBefore_ = 0;  // pw_time.buffered after the previous cycle
  LostCycles lost_;
  std::atomic<uint64_t> dropped_{0};
  // Set by the loop thread when the stream stops being scheduled (nothing
  // linked, or the graph suspended it); the realtime thread's next cycle then
  // starts the loss count afresh, as the time in between was no loss.
  std::atomic<bool> wasIdle_{false};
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
};

}  // namespace qelo::platform::pipewire
