// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/capture_stream.h"

#include <algorithm>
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
}  // namespace

SlotPool::SlotPool(size_t slots, size_t capacityFrames, uint32_t channels)
    : slots_(slots), capacityFrames_(capacityFrames), channels_(channels) {
  for (auto& s : slots_) s.samples.resize(capacityFrames * channels);
}

int SlotPool::acquire() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    SlotState expected = SlotState::free;
    if (slots_[i].state.compare_exchange_strong(expected, SlotState::filling, std::memory_order_acquire)) return int(i);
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

  // The frames of audio in a buffer, and where they start; no frames for a
  // buffer without usable data.
  static Audio audioIn(const pw_buffer* b, uint32_t bytesPerFrame) {
    const spa_buffer* buf = b->buffer;
    if (buf->n_datas == 0 || !buf->datas[0].data || !buf->datas[0].chunk) return {};
    const spa_data& d = buf->datas[0];
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    return {static_cast<const std::byte*>(d.data) + offset, size / bytesPerFrame};
  }

  static void process(void* data) {
    auto* s = static_cast<CaptureStream*>(data);
    int nobody = kNobody;
    if (!s->owner_.compare_exchange_strong(nobody, kRealtime, std::memory_order_acquire)) return;
    cycle(s);
    s->owner_.store(kNobody, std::memory_order_release);
  }

  // Realtime thread: dequeue, stamp, hand over; no lock, no allocation. Takes
  // every buffer waiting, not just one: buffers that queued up while the
  // stream was starting would otherwise stay queued for good, and every
  // cycle after would be read one or more cycles late while stamped as now.
  static void cycle(CaptureStream* s) {
    s->probeScheduling();
    pw_buffer* waiting[kMaxBuffersPerCycle];
    size_t count = 0;
    while (count < kMaxBuffersPerCycle && (waiting[count] = pw_stream_dequeue_buffer(s->stream_))) ++count;
    if (count > 0) {
      pw_time time{};
      pw_stream_get_time_n(s->stream_, &time, sizeof time);
      s->record(time, std::span<pw_buffer* const>(waiting, count));
      for (size_t i = 0; i < count; ++i) pw_stream_queue_buffer(s->stream_, waiting[i]);
    }
    s->finishHeldIfAsked();
  }
};

void CaptureStream::probeScheduling() {
  if (schedPolicy_.load(std::memory_order_relaxed) >= 0) return;
  // The library's thread, which newer libraries name after their loop: named
  // once after what it does for us (no allocation: a literal).
  static thread_local bool named = false;
  if (!std::exchange(named, true)) pthread_setname_np(pthread_self(), "qelo-pw-data");
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  schedPriority_ = param.sched_priority;
  // The realtime module sets its threads to reset on fork.
  schedPolicy_.store(policy & ~SCHED_RESET_ON_FORK, std::memory_order_release);
  pw_loop_signal_event(connection_.loop(), finishedEvent_);
}

void CaptureStream::record(const pw_time& time, std::span<pw_buffer* const> buffers) {
  const uint32_t bytesPerFrame = pool_->channels() * sizeof(float);
  Audio audio[kMaxBuffersPerCycle];
  uint64_t olderFrames = 0;  // in the buffers before the newest, this cycle's own
  for (size_t i = 0; i < buffers.size(); ++i) {
    audio[i] = Callbacks::audioIn(buffers[i], bytesPerFrame);
    if (i + 1 < buffers.size()) olderFrames += audio[i].frames;
  }
  countLost(time, olderFrames, audio[buffers.size() - 1].frames);
  StampContext context{config_.rate, generation_, heldBefore_, olderFrames, std::nullopt};
  for (size_t i = 0; i < buffers.size(); ++i) {
    context.previousEnd = keptUntil_;
    const Stamp stamp = stampBuffer(time, context);
    if (audio[i].frames > 0) keep(audio[i], stamp);
    if (i + 1 < buffers.size()) context.framesBeforeNewest -= audio[i].frames;
  }
  heldBefore_ = time.buffered;
}

void CaptureStream::countLost(const pw_time& time, uint64_t olderFrames, uint32_t newestFrames) {
  // A report without a rate places nothing on the graph's timeline: a pause
  // since counts from the next one that has.
  if (time.rate.denom == 0 || time.rate.num == 0) return;
  if (wasIdle_.exchange(false, std::memory_order_relaxed)) lost_.restart();
  if (const uint64_t lost = lost_.count(time, olderFrames, newestFrames, config_.rate))
    missedNs_.fetch_add(lost, std::memory_order_relaxed);
}

void CaptureStream::keep(const Audio& audio, const Stamp& stamp) {
  SlotPool& pool = *pool_;
  const uint32_t channels = pool.channels();
  if (filling_ >= 0 && stamp.timelineMoved) finishFilling();
  if (filling_ < 0) {
    filling_ = pool.acquire();
    if (filling_ < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      keptUntil_.reset();
      return;
    }
    pool.slot(size_t(filling_)).frames = 0;
    pool.slot(size_t(filling_)).stamp = stamp;
  }
  SlotPool::Slot& slot = pool.slot(size_t(filling_));
  const size_t room = pool.capacityFrames() - slot.frames;
  const size_t n = std::min<size_t>(audio.frames, room);
  std::memcpy(slot.samples.data() + size_t(slot.frames) * channels, audio.data, n * channels * sizeof(float));
  slot.frames += uint32_t(n);
  keptUntil_ = stamp.hostTime + framesToNs(audio.frames, config_.rate);
  if (config_.chunkFrames == 0 || slot.frames >= config_.chunkFrames || slot.frames == pool.capacityFrames())
    finishSlot();
}

void CaptureStream::finishSlot() {
  pool_->slot(size_t(filling_)).state.store(SlotPool::SlotState::handedOver, std::memory_order_release);
  const uint32_t count = finishedCount_.load(std::memory_order_relaxed);
  finished_[count % finished_.size()] = uint32_t(filling_);
  finishedCount_.store(count + 1, std::memory_order_release);
  pw_loop_signal_event(connection_.loop(), finishedEvent_);
  filling_ = -1;
}

void CaptureStream::finishHeldIfAsked() {
  if (!finishHeld_.load(std::memory_order_acquire)) return;
  finishFilling();
  finishHeld_.store(false, std::memory_order_release);
}

void CaptureStream::finishFilling() {
  if (filling_ < 0) return;
  if (pool_->slot(size_t(filling_)).frames > 0) {
    finishSlot();
  } else {
    pool_->release(size_t(filling_));
    filling_ = -1;
  }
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
      generation_(libraryGeneration()),
      pool_(std::make_shared<SlotPool>(kPoolSlots, config.chunkFrames + kMaxCycleFrames, config.channels)),
      finished_(kPoolSlots),
      finishedEvent_(pw_loop_add_event(connection.loop(), &Callbacks::finished, this)) {}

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
    onChunk_(std::make_shared<const Chunk>(pool_, index));
  else
    pool_->release(index);
}

}  // namespace qelo::platform::pipewire
