// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/record_stream.h"

#include <time.h>

#include <cmath>

#include "audio/base/log.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

namespace {
// Drift of the stamps counted on from the server's own timing, beyond which
// they are taken anew (a device clock that runs apart from ours).
constexpr int64_t kMaxDriftNs = 10'000'000;
}  // namespace

RecordStream::RecordStream(Server& server, const RecordConfig& config, Data onData, std::function<void()> onState)
    : server_(server),
      pacing_(server.loop()),
      config_(config),
      onData_(std::move(onData)),
      onStateCb_(std::move(onState)) {
  nsPerFrame_ = 1e9 / double(config_.rate);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config_.rate, uint8_t(config_.channels)};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  stream_ = pa_stream_new_with_proplist(server_.context(), config_.name.c_str(), &spec, &map, props);
  pa_proplist_free(props);
  if (!stream_) {
    state_ = State::ended;
    return;
  }
  if (config_.sinkInput) pa_stream_set_monitor_stream(stream_, *config_.sinkInput);
  pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
  pa_stream_set_state_callback(stream_, &RecordStream::onStateChange, this);
  pa_stream_set_overflow_callback(stream_, &RecordStream::onOverflow, this);
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(config_.fragmentMs) * PA_USEC_PER_MSEC, &spec));
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, config_.source.c_str(), &attr, flags) < 0) state_ = State::ended;
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
    pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

uint32_t RecordStream::index() const {
  return stream_ && state_ == State::ready ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
}

void RecordStream::onStateChange(pa_stream* s, void* data) {
  auto* self = static_cast<RecordStream*>(data);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      self->state_ = State::ready;
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      self->state_ = State::ended;
      break;
    default:
      return;
  }
  self->server_.signal();
  if (self->onStateCb_) self->onStateCb_();
}

void RecordStream::onOverflow(pa_stream*, void* data) {
  // Audio was lost before we read it: what follows is stamped anew.
  static_cast<RecordStream*>(data)->next_.reset();
}

std::optional<uint64_t> RecordStream::captureTimeOfNextRead() {
  // The server's last timing report: when it was taken (wall clock), how far
  // the server had written into our stream then (write_index), how long the
  // source held that audio before (source_usec) and, on a sink's monitor, how
  // long the sink takes to play what it renders (sink_usec). A monitor
  // carries audio when the sink renders it, a sink latency before anyone
  // hears it: its capture time is when it is heard, as a microphone in the
  // same room would take it up. The frame at our read position came that
  // many frames before the one at write_index.
  const pa_timing_info* t = pa_stream_get_timing_info(stream_);
  if (!t || t->write_index_corrupt) return std::nullopt;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t nowReal = int64_t(real.tv_sec) * 1'000'000'000 + real.tv_nsec;
  const int64_t taken = int64_t(t->timestamp.tv_sec) * 1'000'000'000 + int64_t(t->timestamp.tv_usec) * 1000;
  const int64_t now = int64_t(dispatch::monotonicNanoseconds());
  const int64_t takenMono = now - (nowReal - taken);
  const int64_t bytesPerFrame = int64_t(sizeof(float) * config_.channels);
  const int64_t aheadFrames = (t->write_index - int64_t(readBytes_)) / bytesPerFrame;
  const int64_t capture = takenMono - int64_t(t->source_usec) * 1000 + int64_t(t->sink_usec) * 1000 -
                          int64_t(double(aheadFrames) * nsPerFrame_);
  return capture > 0 ? uint64_t(capture) : 0;
}

void RecordStream::onRead(pa_stream* s, size_t, void* data) {
  auto* self = static_cast<RecordStream*>(data);
  const size_t frameBytes = sizeof(float) * self->config_.channels;
  while (pa_stream_readable_size(s) > 0) {
    const void* bytes = nullptr;
    size_t size = 0;
    if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
    const uint32_t frames = uint32_t(size / frameBytes);
    auto measured = self->captureTimeOfNextRead();
    if (!bytes) {
      // A hole in the server's buffer: the audio after it starts anew.
      self->next_.reset();
    } else if (frames > 0) {
      bool moved = false;
      if (measured && (!self->next_ || std::llabs(int64_t(*measured) - int64_t(*self->next_)) > kMaxDriftNs)) {
        self->next_ = *measured;
        self->carry_ = 0;
        moved = true;
      }
      if (self->next_) {
        const uint64_t stamp = *self->next_;
        double advance = frames * self->nsPerFrame_ + self->carry_;
        const uint64_t whole = uint64_t(advance);
        self->carry_ = advance - double(whole);
        *self->next_ += whole;
        self->onData_(static_cast<const float*>(bytes), frames, stamp, moved);
      }
    }
    self->readBytes_ += size;
    pa_stream_drop(s);
  }
}

}  // namespace qelo::platform::pulse
