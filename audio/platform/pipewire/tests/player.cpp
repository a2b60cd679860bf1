// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/tests/player.h"

#include "audio/platform/pipewire/pw_headers.h"

namespace qelo::platform::pipewire::testing {

// Plays a computed mono float signal at 48 kHz into the PipeWire graph. The constructor connects a
// stream on a thread loop of its own; after that the library calls process, which takes a free
// buffer, fills it through sample and queues it again. With RT_PROCESS that call comes from the
// real-time data thread, outside the loop lock, so sample must be quick and must not block. The
// other methods hold the loop lock while they touch the stream.
struct Player::Impl {
  std::function<float(uint64_t)> sample;
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};

  static void process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (!d.data) return;
    uint32_t frames = d.maxsize / sizeof(float);
    // A request of 0 means no suggestion, so the whole buffer is filled. With room for 2048
    // frames, a request for 1024 gives 1024.
    if (b->requested && b->requested < frames) frames = uint32_t(b->requested);
    pw_time t{};
    pw_stream_get_time_n(self->stream, &t, sizeof t);
    auto* out = static_cast<float*>(d.data);
    // Positions come from the graph's clock, not from a running count: at ticks 4800, out[3] is
    // sample(4803), even if cycles were missed before.
    for (uint32_t i = 0; i < frames; ++i) out[i] = self->sample(t.ticks + i);
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(self->stream, b);
  }
};

Player::Player(std::function<float(uint64_t)> sample, std::string mediaClass, std::string nodeName,
               const std::map<std::string, std::string>& properties)
    : impl_(new Impl) {
  pw_init(nullptr, nullptr);
  impl_->sample = std::move(sample);
  impl_->loop = pw_thread_loop_new("qelo-test-player", nullptr);
  pw_thread_loop_lock(impl_->loop);
  pw_thread_loop_start(impl_->loop);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, mediaClass.c_str(),
                                           PW_KEY_NODE_NAME, nodeName.c_str(), nullptr);
  // Set after the defaults, so an entry with the same key replaces the media class or node name.
  for (const auto& [key, value] : properties) pw_properties_set(props, key.c_str(), value.c_str());
  // Static because the stream keeps a pointer to the table after the constructor returns.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = &Impl::process;
    return e;
  }();
  impl_->stream = pw_stream_new_simple(pw_thread_loop_get_loop(impl_->loop), nodeName.c_str(), props, &events, impl_);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = 48000;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(
      impl_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  pw_thread_loop_unlock(impl_->loop);
}

void Player::updateClientProperties(const std::map<std::string, std::string>& properties) {
  pw_thread_loop_lock(impl_->loop);
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& [key, value] : properties) pw_properties_set(props, key.c_str(), value.c_str());
  if (pw_client* client = pw_core_get_client(pw_stream_get_core(impl_->stream)))
    pw_client_update_properties(client, &props->dict);
  // Ours to free, unlike the constructor's properties, which the stream takes over.
  pw_properties_free(props);
  pw_thread_loop_unlock(impl_->loop);
}

Player::~Player() {
  pw_thread_loop_lock(impl_->loop);
  pw_stream_destroy(impl_->stream);
  pw_thread_loop_unlock(impl_->loop);
  // Stop joins the loop's thread, which needs the lock to finish, so calling it with the lock held
  // would deadlock.
  pw_thread_loop_stop(impl_->loop);
  pw_thread_loop_destroy(impl_->loop);
  delete impl_;
}

}  // namespace qelo::platform::pipewire::testing
