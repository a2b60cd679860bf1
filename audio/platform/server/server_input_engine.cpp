// SPDX-License-Identifier: MIT
#include "audio/platform/server/server_input_engine.h"

#include "audio/base/log.h"

namespace qelo::platform::server {

// Carries microphone samples from a server stream to the installed tap block on a delivery queue.
// The server's lock guards the watch and the notice flags, while tapMutex_ guards the block and
// its size. The block is passed around as a shared pointer, so a buffer already queued still runs
// with the block it was given after removeTap.
ServerInputEngine::ServerInputEngine(std::shared_ptr<SoundServer> server, std::shared_ptr<ObserverHub> hub,
                                     std::optional<std::string> named, const char* queueName)
    : soundServer_(std::move(server)), hub_(std::move(hub)), named_(std::move(named)), delivery_(queueName) {}

void ServerInputEngine::stop() {
  {
    SoundServer::Lock lock(*soundServer_);
    if (watch_) soundServer_->unwatch(watch_);
    watch_ = 0;
    endStream();
  }
  // An empty task waits for the queued buffers, with the server's lock released so that a tap
  // block needing it can finish. A block that calls stop is already on the queue and would wait
  // for itself.
  if (!delivery_.isCurrent()) delivery_.sync([] {});
}

void ServerInputEngine::installTap(uint32_t bufferSize, const AudioFormat&, TapBlock block) {
  auto shared = std::make_shared<const TapBlock>(std::move(block));
  std::lock_guard lock(tapMutex_);
  bufferSize_ = bufferSize;
  // The old block leaves through shared, which outlives the lock, so its captures are destroyed
  // with tapMutex_ free.
  block_.swap(shared);
}

void ServerInputEngine::removeTap() {
  std::shared_ptr<const TapBlock> released;
  std::lock_guard lock(tapMutex_);
  released.swap(block_);
}

std::shared_ptr<const InputEngine::TapBlock> ServerInputEngine::tapBlock() {
  std::lock_guard lock(tapMutex_);
  return block_;
}

uint32_t ServerInputEngine::tapBufferSize() {
  std::lock_guard lock(tapMutex_);
  return bufferSize_;
}

void ServerInputEngine::deliver(std::shared_ptr<const TapBlock> block, std::shared_ptr<const void> owner,
                                std::span<const float> samples, const AudioFormat& format, const AudioTime& time) {
  delivery_.async([block = std::move(block), owner = std::move(owner), samples, format, time] {
    PcmBuffer buffer;
    buffer.format = format;
    // Samples are counted across channels: 960 floats in stereo are 480 frames.
    buffer.frameLength = uint32_t(samples.size() / format.channels);
    buffer.planes.emplace_back(reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(float));
    (*block)(buffer, time);
  });
}

void ServerInputEngine::watchInput(Watcher onChange) {
  noticePosted_ = false;
  watch_ = soundServer_->watch(std::move(onChange));
}

void ServerInputEngine::changed() {
  if (noticePosted_) return;
  noticePosted_ = true;
  hub_->post(this);
}

void ServerInputEngine::reportNamedMissing() {
  if (namedMissingReported_) return;
  namedMissingReported_ = true;
  base::log("microphone: no source named \"" + *named_ + "\"");
}

}  // namespace qelo::platform::server
