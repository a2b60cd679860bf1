// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/platform/platform.h"
#include "audio/platform/pulse/record_stream.h"
#include "audio/platform/server/server_input_engine.h"

namespace qelo::platform::pulse {

class Server;

// The default source, or the one the user named, through a record stream.
class PulseInputEngine final : public server::ServerInputEngine {
 public:
  PulseInputEngine(std::shared_ptr<Server> server, std::shared_ptr<server::ObserverHub> hub,
                   std::optional<std::string> named = std::nullopt);
  ~PulseInputEngine() override;

  AudioFormat inputFormat() override;
  std::optional<std::string> start() override;

 private:
  // What identifies the input: a change of it is a configuration change.
  struct Source {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    AudioFormat format;
    bool operator==(const Source&) const = default;
  };
  // Lock held.
  Source currentSource() const;
  void add(const float* samples, uint32_t frames, uint64_t hostTime, bool moved);
  void handOver();
  void endStream() override;

  const std::shared_ptr<Server> server_;
  // Guarded by the server's lock.
  std::unique_ptr<RecordStream> stream_;
  Source started_;
  std::vector<float> held_;  // audio of the chunk being gathered
  uint64_t heldTime_ = 0;    // capture time of its first frame
  bool heldMoved_ = false;   // it does not continue the chunk before it
};

}  // namespace qelo::platform::pulse
