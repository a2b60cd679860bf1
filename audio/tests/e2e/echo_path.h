// SPDX-License-Identifier: MIT
#pragma once

// Loudspeakers heard by the microphone, inside the private PipeWire session:
// a filter chain (PipeWire's builtin delay and convolver) takes what the
// session's sink plays from its monitor, delays it, runs it through a room's
// impulse response and plays it into the session's virtual source, the
// default microphone. A near-end talker is a source of its own, linked into
// the same virtual source on demand. Neither is a playback stream, so a
// recording of all system audio hears only the call.

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/tests/support/child.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::e2e {

namespace echo_path {
using qelo::testing::Child;
using qelo::testing::waitFor;
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }
}  // namespace echo_path

struct Room {
  double delaySeconds = 0.03;
  double levelDb = -12;         // the whole path's energy against what the loudspeakers play
  double rt60 = 0.3;            // reverberation time of the tail
  double directToReverbDb = 0;  // energy of the direct path against the tail's
};

class EchoPath {
  using Child = echo_path::Child;

 public:
  EchoPath(const std::filesystem::path& dir, const Room& room) {
    const std::string ir = (dir / "room.wav").string();
    // The direct path, then exponentially decaying noise from 2 ms on, scaled
    // to the direct-to-reverberant ratio; the convolver's gain sets the level.
    std::vector<double> response(size_t(room.rt60 * 48000), 0.0);
    response[0] = 1;
    uint32_t state = 0x1234567u;
    double tail = 0;
    for (size_t i = 96; i < response.size(); ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      response[i] = (double(state % 20001) / 10000.0 - 1.0) * std::exp(-6.9 * double(i) / 48000.0 / room.rt60);
      tail += response[i] * response[i];
    }
    const double tailScale = std::sqrt(std::pow(10, -room.directToReverbDb / 10) / tail);
    for (size_t i = 96; i < response.size(); ++i) response[i] *= tailScale;
    double peak = 0;
    for (double v : response) peak = std::max(peak, std::abs(v));
    qelo::testing::writeWav(ir, room.rt60,
                            [&](uint32_t i) { return int16_t(std::lround(32000 * response[i] / peak)); });
    const double total = 1 + std::pow(10, -room.directToReverbDb / 10);
    const double gain = std::pow(10, room.levelDb / 20) / std::sqrt(total) * peak * 32768 / 32000;
    config_ = (dir / "echo-path.conf").string();
    std::ofstream(config_) << R"conf(context.properties = { log.level = 0 }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-filter-chain
    args = {
      node.description = "Qelo echo path"
      filter.graph = {
        nodes = [
          { type = builtin name = delay label = delay config = { "max-delay" = 1.0 }
            control = { "Delay (s)" = )conf"
                           << room.delaySeconds << R"conf( } }
          { type = builtin name = room label = convolver config = { filename = ")conf"
                           << ir << "\" gain = " << gain << R"conf( } }
        ]
        links = [ { output = "delay:Out" input = "room:In" } ]
      }
      audio.channels = 1
      audio.position = [ MONO ]
      capture.props = {
        node.name = "qelo-e2e-echo-in"
        stream.capture.sink = true
        target.object = "qelo-test-sink"
        node.passive = true
      }
      playback.props = {
        node.name = "qelo-e2e-echo-out"
        media.class = "Audio/Source"
        node.autoconnect = false
      }
    }
  }
]
)conf";
    chain_ = std::make_unique<Child>(std::vector<std::string>{"pipewire", "-c", config_});
    linked_ =
        echo_path::waitFor(
            [] {
              return echo_path::sh("pw-link qelo-e2e-echo-out:capture_MONO qelo-test-source:input_MONO 2>/dev/null");
            },
            std::chrono::seconds(5)) &&
        echo_path::waitFor(
            [] {
              return echo_path::sh(
                  "pw-link -l | grep -q 'qelo-test-sink:monitor_FL' && "
                  "pw-link -l | grep -A1 'qelo-test-sink:monitor_FL' | grep -q qelo-e2e-echo-in");
            },
            std::chrono::seconds(5));
  }
  ~EchoPath() { chain_.reset(); }
  EchoPath(const EchoPath&) = delete;
  EchoPath& operator=(const EchoPath&) = delete;

  // Both ends of the path are linked.
  bool ready() const { return linked_; }

 private:
  std::string config_;
  std::unique_ptr<Child> chain_;
  bool linked_ = false;
};

// Someone talking into the microphone: a source that plays a file, linked
// into the session's virtual source while it talks.
class NearEnd {
  using Child = echo_path::Child;

 public:
  explicit NearEnd(const std::string& file)
      : player_(std::vector<std::string>{"pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-e2e-near }",
                                         "--channels", "1", file}) {}
  bool talk() {
    return echo_path::waitFor(
        [] { return echo_path::sh("pw-link qelo-e2e-near:capture_MONO qelo-test-source:input_MONO 2>/dev/null"); },
        std::chrono::seconds(5));
  }
  void stopTalking() { echo_path::sh("pw-link -d qelo-e2e-near:capture_MONO qelo-test-source:input_MONO 2>/dev/null"); }

 private:
  Child player_;
};

}  // namespace qelo::e2e
