// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/dispatch/serial_queue.h"
#include "audio/platform/host/observer_hub.h"
#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/platform.h"

namespace qelo::platform::pipewire {

using host::ObserverHub;

// The default source, or the one the user named, captured through a stream
// the session manager links.
class PipewireInputEngine final : public InputEngine {
 public:
  PipewireInputEngine(std::shared_ptr<Connection> connection, std::shared_ptr<ObserverHub> hub,
                      std::optional<std::string> named = std::nullopt);
  ~PipewireInputEngine() override;

  AudioFormat inputFormat() override;
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  std::optional<std::string> start() override;
  void stop() override;

 private:
  // What identifies the input: a change of it is a configuration change.
  struct Source {
    uint32_t node = 0;
    AudioFormat format;
    bool operator==(const Source&) const = default;
  };
  // Lock held.
  Source currentSource() const;
  void changed();

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<ObserverHub> hub_;
  const std::optional<std::string> named_;
  dispatch::SerialQueue delivery_{"qelo-audio.pipewire.input"};

  std::mutex tapMutex_;
  std::shared_ptr<const TapBlock> block_;
  uint32_t bufferSize_ = 0;
  AudioFormat tapFormat_;

  // Guarded by the connection's lock.
  std::unique_ptr<CaptureStream> stream_;
  uint64_t watch_ = 0;
  Source started_;
  bool noticePosted_ = false;
};

}  // namespace qelo::platform::pipewire
