// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/dispatch/serial_queue.h"
#include "audio/platform/platform.h"
#include "audio/platform/server/observer_hub.h"
#include "audio/platform/server/sound_server.h"

namespace qelo::platform::server {

// What the input engines on a sound server share: the tap their user
// installs, the queue its buffers are handed over on, the notice that the
// input changed, and the end of a recording.
class ServerInputEngine : public InputEngine {
 public:
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  // Hands over what the stream gathered so far as the recording's last and
  // ends the stream; buffers already handed over finish before it returns,
  // and none follow.
  void stop() override;

 protected:
  ServerInputEngine(std::shared_ptr<SoundServer> server, std::shared_ptr<ObserverHub> hub,
                    std::optional<std::string> named, const char* queueName);

  // Server's lock held. Hands over what the stream holds, and ends it.
  virtual void endStream() = 0;

  // The block installed now, empty when there is none; any thread.
  std::shared_ptr<const TapBlock> tapBlock();
  // The buffer size the tap asked for; 0 when none was installed.
  uint32_t tapBufferSize();
  // Hands interleaved float frames to block on the delivery queue. owner
  // keeps the samples alive until then.
  void deliver(std::shared_ptr<const TapBlock> block, std::shared_ptr<const void> owner, std::span<const float> samples,
               const AudioFormat& format, const AudioTime& time);
  // Server's lock held. A stream started: onChange watches the server from
  // now on, until stop, and the next change of the input is noticed again.
  void watchInput(Watcher onChange);
  // Server's lock held. Posts the configuration-change notice, once a start.
  void changed();
  // Server's lock held. The caller only learns that there is no input; a name
  // the user gave deserves the reason, once per engine (a restart looks again
  // and again while the default source is being replaced).
  void reportNamedMissing();

  const std::shared_ptr<SoundServer> soundServer_;
  const std::shared_ptr<ObserverHub> hub_;
  const std::optional<std::string> named_;  // the source the user named
  dispatch::SerialQueue delivery_;

 private:
  uint64_t watch_ = 0;                 // guarded by the server's lock
  bool noticePosted_ = false;          // guarded by the server's lock
  bool namedMissingReported_ = false;  // guarded by the server's lock
  std::mutex tapMutex_;
  std::shared_ptr<const TapBlock> block_;
  uint32_t bufferSize_ = 0;
};

}  // namespace qelo::platform::server
