// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/platform.h"
#include "audio/platform/server/server_input_engine.h"

namespace qelo::platform::pipewire {

// The default source, or the one the user named, captured through a stream
// the session manager links.
class PipewireInputEngine final : public server::ServerInputEngine {
 public:
  PipewireInputEngine(std::shared_ptr<Connection> connection, std::shared_ptr<server::ObserverHub> hub,
                      std::optional<std::string> named = std::nullopt);
  ~PipewireInputEngine() override;

  AudioFormat inputFormat() override;
  std::optional<std::string> start() override;

 private:
  // What identifies the input: a change of it is a configuration change.
  struct Source {
    uint32_t node = 0;
    AudioFormat format;
    bool operator==(const Source&) const = default;
  };
  // Lock held.
  Source currentSource() const;
  // Lock held. The source a start takes: the current one, read afresh from
  // the server when the defaults have named one that cannot be used (gone,
  // or a monitor or dummy nobody chose) since an earlier look.
  Source sourceToStart();
  // Lock held. Why a source is not taken as the microphone; none when it is.
  std::optional<std::string> refusal(const NodeInfo& node) const;
  void endStream() override;

  const std::shared_ptr<Connection> connection_;

  // Guarded by the connection's lock.
  std::unique_ptr<CaptureStream> stream_;
  Source started_;
  // When a look first found the defaults naming an unusable source, and
  // when they were last read afresh.
  std::optional<std::chrono::steady_clock::time_point> doubtSince_, rereadAt_;
};

}  // namespace qelo::platform::pipewire
