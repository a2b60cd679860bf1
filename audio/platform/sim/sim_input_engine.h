// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "audio/platform/platform.h"

namespace qelo::platform::sim {

struct SimState;

// The sim's input engine. Its input format and start failure come from the
// platform's script at the moment of the call; buffers come from deliverInput.
class SimInputEngine final : public InputEngine {
 public:
  SimInputEngine(std::shared_ptr<SimState> state, size_t index);

  AudioFormat inputFormat() override;
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  std::optional<std::string> start() override;
  void stop() override;

  struct Snapshot {
    bool tapInstalled = false;
    uint32_t tapBufferSize = 0;
    AudioFormat tapFormat;
    bool running = false;
    size_t installTapCalls = 0;
    size_t removeTapCalls = 0;
    size_t startCalls = 0;
    size_t stopCalls = 0;
  };
  Snapshot snapshot();
  size_t index() const { return index_; }

  // Calls the tap block with buffer and time on the caller's thread, which
  // stands in for the platform's tap thread; false (and no call) unless a tap
  // is installed and the engine runs. Not serialised against stop(): as on the
  // real platform, a buffer may arrive while the engine is being stopped.
  bool deliverInput(const PcmBuffer& buffer, const AudioTime& time);

 private:
  const std::shared_ptr<SimState> state_;
  const size_t index_;
  // Guarded by the state's lock.
  Snapshot snapshot_;
  std::shared_ptr<const TapBlock> block_;
};

}  // namespace qelo::platform::sim
