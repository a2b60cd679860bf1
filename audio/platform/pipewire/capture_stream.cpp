// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/capture_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>

#include "audio/base/log.h"
#include "audio/dispatch/clock.h"

namespace qelo::platform::pipewire {

namespace {
// The largest quantum a graph runs with by default: room for one whole cycle.
constexpr size_t kMaxCycleFrames = 8192;
// Slots of at least chunkFrames each: with chunks of 0.1 s, 1.6 s of audio
// waits for the consumer before a cycle is dropped.
constexpr size_t kPoolSlots = 16;
static_assert((kPoolSlots & (kPoolSlots - 1)) == 0, "the finished ring wraps with its 32-bit counters");
// More than a stream ever holds: every buffer waiting is taken in one call.
constexpr size_t kMaxBuffersPerCycle = 32;
// Cycles further apart than this from where the previous one ended are a
// gap in the graph's timeline (lost, or the graph ran without us).
constexpr int64_t kGapToleranceNs = 4'000'000;
// What a driver's clock moves a cycle's stamp by besides its frames: drift
// and the smoothing of its rate, a few microseconds per cycle.
constexpr int64_t kStampSlackNs = 10'000;
}  // namespace

SlotPool::SlotPool(size_t slots, size_t capacityFrames, uint32_t channels)
    : slots_(slots), capacityFrames_(capacityFrames), channels_(channels) {
  for (auto& s : slots_) s.samples.resize(capacityFrames * channels);
}

int SlotPool::acquire() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    int expected = 0;
    if (slots_[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return int(i);
  }
  return -1;
}

struct CaptureStream::Callbacks {
  static void stateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* /*error*/) {
    auto* s = static_cast<CaptureStream*>(data);
    if (state != PW_STREAM_STATE_STREAMING) s->wasIdle_.store(true, std::memory_order_relaxed);
    // No cycle follows until something is linked again: what the last one
    // gathered is handed over now, not with the next stream or at the stop.
    if (old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED) s->finishHeldNow();
    State next = s->state_;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
      next = State::failed;
    else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
      next = State::ready;
    if (next == s->state_ || s->state_ == State::failed) return;
    s->state_ = next;
    if (s->onStateChange_) s->onStateChange_();
  }

  static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<CaptureStream*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw raw{};
    if (spa_format_audio_raw_parse(param, &raw) < 0) return;
    s->negotiatedRate_ = raw.rate;
    s->negotiatedChannels_ = raw.channels;
    if (s->onStateChange_) s->onStateChange_();
  }

  static void finished(void* data, uint64_t /*count*/) { static_cast<CaptureStream*>(data)->handOffFinished(); }

  // Frames of audio in a buffer, and where they start; 0 frames for a buffer
  // without usable data.
  static uint32_t framesIn(const pw_buffer* b, uint32_t bytesPerFrame, const std::byte** start) {
    const spa_buffer* buf = b->buffer;
    if (buf->n_datas == 0 || !buf->datas[0].data || !buf->datas[0].chunk) return 0;
    const spa_data& d = buf->datas[0];
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    *start = static_cast<const std::byte*>(d.data) + offset;
    return size / bytesPerFrame;
  }

  // Realtime thread: copy, stamp, hand over; no lock, no allocation. Takes
  // every buffer waiting, not just one: buffers that queued up while the
  // stream was starting would otherwise stay queued for good, and every
  // cycle after would be read one or more cycles late while stamped as now.
  static void process(void* data) {
    auto* s = static_cast<CaptureStream*>(data);
    int nobody = kNobody;
    if (!s->owner_.compare_exchange_strong(nobody, kRealtime, std::memory_order_acquire)) return;
    cycle(s);
    s->owner_.store(kNobody, std::memory_order_release);
  }

  static void cycle(CaptureStream* s) {
    if (s->schedPolicy_.load(std::memory_order_relaxed) < 0) {
      // The library's thread, which newer libraries name after their loop:
      // named once after what it does for us (no allocation: a literal).
      static thread_local bool named = false;
      if (!std::exchange(named, true)) pthread_setname_np(pthread_self(), "qelo-pw-data");
      int policy = 0;
      sched_param param{};
      if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
        s->schedPriority_ = param.sched_priority;
        // The realtime module sets its threads to reset on fork.
        s->schedPolicy_.store(policy & ~SCHED_RESET_ON_FORK, std::memory_order_release);
        pw_loop_signal_event(s->connection_.loop(), s->finishedEvent_);
      }
    }
    pw_buffer* waiting[kMaxBuffersPerCycle];
    size_t count = 0;
    while (count < kMaxBuffersPerCycle && (waiting[count] = pw_stream_dequeue_buffer(s->stream_))) ++count;
    if (count == 0) {
      s->finishHeldIfAsked();
      return;
    }

    pw_time t{};
    pw_stream_get_time_n(s->stream_, &t, sizeof t);
    int64_t delayNs = 0;
    if (t.rate.denom != 0) delayNs = t.delay * 1'000'000'000LL * int64_t(t.rate.num) / int64_t(t.rate.denom);
    // The delay is the graph's, up to our port; a stream at another rate than
    // the graph's also holds frames in its converter (seen: a 16 kHz
    // microphone placed 29 samples late without them). Libraries before 1.0
    // count those at the graph's rate, later ones at the stream's (measured on
    // 0.3.65 and 1.4.2: the other reading is off by the ratio of the rates).
    // The count is what the converter holds now, after this cycle; this
    // cycle's audio starts with what it held before, none in a stream's first
    // cycle (seen: its buffer stamped 29 samples early, a hole after it).
    if (s->bufferedAtStreamRate_)
      delayNs += int64_t(s->heldBefore_ * 1'000'000'000ULL / s->config_.rate);
    else if (t.rate.denom != 0)
      delayNs += int64_t(s->heldBefore_) * 1'000'000'000LL * int64_t(t.rate.num) / int64_t(t.rate.denom);
    s->heldBefore_ = t.buffered;
    // The newest buffer is this cycle's; each older one ends where the next begins.
    const uint32_t bytesPerFrame = s->pool_->channels() * sizeof(float);
    uint64_t olderFrames = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
      const std::byte* start = nullptr;
      olderFrames += framesIn(waiting[i], bytesPerFrame, &start);
    }
    const std::byte* newestStart = nullptr;
    s->countMissed(t, olderFrames, framesIn(waiting[count - 1], bytesPerFrame, &newestStart));
    uint64_t first = uint64_t(t.now - delayNs) - olderFrames * 1'000'000'000ULL / s->config_.rate;
    // The graph's stamps are exact but for whole frames: those the converter
    // holds are counted at the stream's rate, the delay at the graph's. A
    // stream that moved to another driver is stamped on that driver's cycles
    // (seen: 0.1 ms off the old ones, 2 samples of ours).
    int64_t exactNs = int64_t(1'000'000'000ULL / s->config_.rate) + kStampSlackNs;
    if (t.rate.denom != 0) exactNs += 1'000'000'000LL * int64_t(t.rate.num) / int64_t(t.rate.denom);
    for (size_t i = 0; i < count; ++i) {
      const std::byte* start = nullptr;
      const uint32_t frames = framesIn(waiting[i], bytesPerFrame, &start);
      if (frames > 0) s->append(start, frames, first, exactNs);
      first += uint64_t(frames) * 1'000'000'000ULL / s->config_.rate;
      pw_stream_queue_buffer(s->stream_, waiting[i]);
    }
    s->finishHeldIfAsked();
  }
};

void CaptureStream::append(const std::byte* data, uint32_t frames, uint64_t firstFrameTime, int64_t exactNs) {
  SlotPool& pool = *pool_;
  const uint32_t channels = pool.channels();
  if (std::llabs(int64_t(firstFrameTime - nextFrameTime_)) > exactNs) timelineMoved_ = true;
  if (filling_ >= 0 && timelineMoved_) {
    if (pool.slot(size_t(filling_)).frames > 0) {
      finishSlot();
    } else {
      pool.release(size_t(filling_));
      filling_ = -1;
    }
  }
  if (filling_ < 0) {
    filling_ = pool.acquire();
    if (filling_ < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pool.slot(size_t(filling_)).frames = 0;
    pool.slot(size_t(filling_)).hostTime = firstFrameTime;
    pool.slot(size_t(filling_)).timelineMoved = timelineMoved_;
    timelineMoved_ = false;
  }
  SlotPool::Slot& slot = pool.slot(size_t(filling_));
  const size_t room = pool.capacityFrames() - slot.frames;
  const size_t n = std::min<size_t>(frames, room);
  std::memcpy(slot.samples.data() + size_t(slot.frames) * channels, data, n * channels * sizeof(float));
  slot.frames += uint32_t(n);
  nextFrameTime_ = firstFrameTime + uint64_t(frames) * 1'000'000'000ULL / config_.rate;
  if (config_.chunkFrames == 0 || slot.frames >= config_.chunkFrames || slot.frames == pool.capacityFrames())
    finishSlot();
}

void CaptureStream::countMissed(const pw_time& t, uint64_t olderFrames, uint32_t newestFrames) {
  // The graph's position (ticks, in its own rate) says which stretch of its
  // timeline this call's buffers cover: the newest buffer starts at ticks and
  // the older ones right before it. A stretch the graph ran between the end
  // of the previous call's audio and the start of this one's never reached
  // us: those cycles are lost. Only the position tells; the stamps alone
  // cannot, as they also jump when the stream is moved to another driver or
  // the quantum changes, with nothing lost.
  if (t.rate.denom == 0 || t.rate.num == 0) return;
  // Between a pause and this cycle the stream was not scheduled at all: on
  // its return it may even run on another driver, whose position counts from
  // its own start.
  if (wasIdle_.exchange(false, std::memory_order_relaxed)) coveredUntilNs_ = -1;
  const auto toNs = [&](int64_t ticks) {
    return ticks * 1'000'000'000LL * int64_t(t.rate.num) / int64_t(t.rate.denom);
  };
  const int64_t startNs = toNs(int64_t(t.ticks)) - int64_t(olderFrames * 1'000'000'000ULL / config_.rate);
  // A new quantum or graph rate: the driver was reconfigured, and its
  // position moved on while no cycle ran at all (seen: 85 ms on a change of
  // quantum from 256 to 2048). Nothing played then, so nothing was missed.
  // A stream converted from another rate gets a frame more or less now and
  // then; that is no new quantum.
  const uint64_t change = newestFrames > cycleFrames_ ? newestFrames - cycleFrames_ : cycleFrames_ - newestFrames;
  const bool reconfigured = (cycleFrames_ != 0 && change * 8 > cycleFrames_) || t.rate.denom != cycleRate_;
  cycleFrames_ = newestFrames;
  cycleRate_ = t.rate.denom;
  // Cycles we missed ran between our calls: a stretch longer than the time
  // that passed is another driver's position, after a move to it (seen: a
  // tap that moved from the dummy driver to a sink's counted seven hours,
  // the dummy's position since boot).
  const int64_t gapNs = startNs - coveredUntilNs_;
  const bool fits = gapNs <= t.now - lastCallNs_ + kGapToleranceNs;
  if (coveredUntilNs_ >= 0 && !reconfigured && fits && gapNs > kGapToleranceNs)
    missedNs_.fetch_add(uint64_t(gapNs), std::memory_order_relaxed);
  lastCallNs_ = t.now;
  coveredUntilNs_ = toNs(int64_t(t.ticks)) + int64_t(uint64_t(newestFrames) * 1'000'000'000ULL / config_.rate);
}

void CaptureStream::finishSlot() {
  pool_->slot(size_t(filling_)).state.store(2, std::memory_order_release);
  const uint32_t count = finishedCount_.load(std::memory_order_relaxed);
  finished_[count % finished_.size()] = uint32_t(filling_);
  finishedCount_.store(count + 1, std::memory_order_release);
  pw_loop_signal_event(connection_.loop(), finishedEvent_);
  filling_ = -1;
}

void CaptureStream::finishHeldIfAsked() {
  if (!finishHeld_.load(std::memory_order_acquire)) return;
  if (filling_ >= 0) {
    if (pool_->slot(size_t(filling_)).frames > 0) {
      finishSlot();
    } else {
      pool_->release(size_t(filling_));
      filling_ = -1;
    }
  }
  finishHeld_.store(false, std::memory_order_release);
}

void CaptureStream::finishHeldNow() {
  finishHeld_.store(true, std::memory_order_release);
  // A cycle under way finishes the slot on its way out, unless it looked
  // before the flag was set: then the slot is ours as soon as it returns.
  while (finishHeld_.load(std::memory_order_acquire)) {
    int nobody = kNobody;
    if (owner_.compare_exchange_strong(nobody, kOther, std::memory_order_acquire)) {
      finishHeldIfAsked();
      owner_.store(kNobody, std::memory_order_release);
      return;
    }
    std::this_thread::yield();
  }
}

void CaptureStream::handOverHeld(std::chrono::milliseconds wait) {
  if (state_ == State::ready) {
    finishHeld_.store(true, std::memory_order_release);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (finishHeld_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The graph does not run us (nothing linked): no cycle will take it.
    if (finishHeld_.load(std::memory_order_acquire)) finishHeldNow();
  }
  // The loop thread would take them when the lock is free; the caller wants
  // them now.
  handOffFinished();
}

void CaptureStream::handOffFinished() {
  const uint32_t count = finishedCount_.load(std::memory_order_acquire);
  while (handedOver_ != count) handOff(finished_[handedOver_++ % finished_.size()]);
  reportDropped(false);
  reportScheduling();
}

void CaptureStream::reportScheduling() {
  static std::atomic<bool> reported{false};
  if (reported.load(std::memory_order_relaxed)) return;
  const int policy = schedPolicy_.load(std::memory_order_acquire);
  if (policy < 0 || reported.exchange(true)) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR)
    base::log(std::string("audio callbacks run with realtime priority (") +
              (policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR") + " " + std::to_string(schedPriority_) + ")");
  else
    base::log(
        "audio callbacks run without realtime priority (no rtkit and no rtprio limit granted it): "
        "a busy machine can make them miss cycles");
}

void CaptureStream::reportDropped(bool final) {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const uint64_t missed = missedNs_.load(std::memory_order_relaxed);
  if (dropped == reportedDropped_ && missed == reportedMissedNs_) return;
  const int64_t now = int64_t(dispatch::monotonicNanoseconds());
  // At most once a second: a stalled consumer drops every cycle.
  if (!final && lastDropReport_ != 0 && now - lastDropReport_ < 1'000'000'000LL) return;
  if (dropped != reportedDropped_)
    base::log(config_.nodeName + ": " + std::to_string(dropped - reportedDropped_) +
              " cycles dropped, the consumer fell behind");
  if (missed != reportedMissedNs_)
    base::log(config_.nodeName + ": " + std::to_string((missed - reportedMissedNs_ + 500'000) / 1'000'000) +
              " ms of audio lost, the graph ran cycles this stream missed");
  reportedDropped_ = dropped;
  reportedMissedNs_ = missed;
  lastDropReport_ = now;
}

CaptureStream::CaptureStream(Connection& connection, const CaptureConfig& config, ChunkHandler onChunk,
                             StateHandler onStateChange)
    : connection_(connection),
      config_(config),
      onChunk_(std::move(onChunk)),
      onStateChange_(std::move(onStateChange)),
      pool_(std::make_shared<SlotPool>(kPoolSlots, config.chunkFrames + kMaxCycleFrames, config.channels)),
      finished_(kPoolSlots),
      finishedEvent_(pw_loop_add_event(connection.loop(), &Callbacks::finished, this)),
      bufferedAtStreamRate_(std::atoi(pw_get_library_version()) >= 1) {}

std::unique_ptr<CaptureStream> CaptureStream::create(Connection& connection, const CaptureConfig& config,
                                                     ChunkHandler onChunk, StateHandler onStateChange) {
  if (!connection.connected() || config.rate == 0 || config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS)
    return nullptr;
  std::unique_ptr<CaptureStream> s(new CaptureStream(connection, config, std::move(onChunk), std::move(onStateChange)));
  if (!s->finishedEvent_) return nullptr;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, config.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
                                           config.description.c_str(), PW_KEY_APP_NAME, "qelo-audio", nullptr);
  if (config.target) pw_properties_set(props, PW_KEY_TARGET_OBJECT, config.target->c_str());
  if (config.unmanaged) {
    // Session managers take the nodes whose class begins Stream/, Audio/ or
    // Video/; without a class the stream library would give it
    // Stream/Input/Audio. Unmanaged, the stream sets up its own ports, one
    // per channel, as the session manager would have.
    pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Capture/Tap/Audio");
    pw_properties_set(props, "adapter.auto-port-config", "{ mode=dsp monitor=false control=false position=preserve }");
  }
  if (!config.autoconnect) pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
  // A sink's monitor is captured only when the stream asks for it.
  if (config.captureSink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  s->stream_ = pw_stream_new(connection.core(), config.nodeName.c_str(), props);
  if (!s->stream_) return nullptr;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Callbacks::stateChanged;
    e.param_changed = &Callbacks::paramChanged;
    e.process = &Callbacks::process;
    return e;
  }();
  pw_stream_add_listener(s->stream_, &s->listener_, &events, s.get());

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = config.rate;
  info.channels = config.channels;
  if (config.channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (config.channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                               (config.autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0));
  if (pw_stream_connect(s->stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return nullptr;
  return s;
}

CaptureStream::~CaptureStream() {
  if (stream_) {
    reportDropped(true);
    spa_hook_remove(&listener_);
    // Takes our node out of the data loop before it returns, so the realtime
    // callback is not running any more.
    pw_stream_destroy(stream_);
  }
  if (finishedEvent_) pw_loop_destroy_source(connection_.loop(), finishedEvent_);
}

uint32_t CaptureStream::nodeId() const {
  uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
  return id == SPA_ID_INVALID ? 0 : id;
}

void CaptureStream::handOff(size_t index) {
  if (onChunk_)
    onChunk_(std::make_shared<const Chunk>(pool_, index, config_.rate));
  else
    pool_->release(index);
}

}  // namespace qelo::platform::pipewire
