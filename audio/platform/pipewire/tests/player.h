// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qelo::platform::pipewire::testing {

// A playback stream of this very process, on a loop of its own: for tests
// that need the tapped process to open a stream while the tap runs, or a
// source whose signal is known sample by sample.
class Player {
 public:
  // sample(position) gives the sample at the graph position (in frames) of
  // the stream's clock. mediaClass "Audio/Source" makes the stream a source.
  // properties go on the stream and on the connection it makes, so they are
  // what this process's client says about itself.
  Player(std::function<float(uint64_t position)> sample, std::string mediaClass = "Stream/Output/Audio",
         std::string nodeName = "qelo-test-player", const std::map<std::string, std::string>& properties = {});
  ~Player();
  // Changes what this process's client says about itself, mid-stream.
  void updateClientProperties(const std::map<std::string, std::string>& properties);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qelo::platform::pipewire::testing
