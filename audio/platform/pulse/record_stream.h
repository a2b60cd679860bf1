// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/dispatch/clock.h"
#include "audio/platform/pulse/paced_loop.h"

namespace qelo::platform::pulse {

class Server;

struct RecordConfig {
  std::string name;    // the stream's media name
  std::string source;  // the source to record
  uint32_t rate = 48000;
  uint32_t channels = 2;
  // Record only what this sink input plays (its sink's monitor as source).
  std::optional<uint32_t> sinkInput;
  // The latency asked of the source: the most audio one read brings. The
  // server still sends each block its device renders as it comes.
  uint32_t fragmentMs = 20;
};

// A record stream in 32-bit float, interleaved. Each block of audio comes
// with the capture time of its first frame on CLOCK_MONOTONIC: taken from
// the stream's timing information (the source's latency, what waits in our
// queue and, on a sink's monitor, the sink's latency) for the first block,
// and whenever the stream's own count can no longer be trusted (audio lost
// before we read it, a hole, or a count drifted away from the server's
// timing); counted on by the frames received in between, so that a recording
// does not jitter with the moments the loop thread happens to read. A block
// stamped anew says so (timelineMoved): it does not continue the one before.
class RecordStream {
 public:
  enum class State { connecting, ready, ended };
  using Data = std::function<void(const float* samples, uint32_t frames, uint64_t hostTime, bool timelineMoved)>;

  // Lock held. onData and onState run on the loop thread, lock held.
  RecordStream(Server& server, const RecordConfig& config, Data onData, std::function<void()> onState);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  State state() const { return state_; }
  uint32_t index() const;  // the source output's index; PA_INVALID_INDEX until ready

 private:
  static void onRead(pa_stream* s, size_t bytes, void* data);
  static void onStateChange(pa_stream* s, void* data);
  static void onOverflow(pa_stream* s, void* data);
  std::optional<uint64_t> captureTimeOfNextRead();

  Server& server_;
  // While audio comes in, what came meanwhile is read at one wake-up.
  PacedLoop::Pacing pacing_;
  const RecordConfig config_;
  Data onData_;
  std::function<void()> onStateCb_;
  pa_stream* stream_ = nullptr;
  State state_ = State::connecting;
  // The capture time of the next frame to arrive; absent until anchored.
  std::optional<uint64_t> next_;
  double nsPerFrame_ = 0;
  double carry_ = 0;        // fraction of a nanosecond the frame count left over
  uint64_t readBytes_ = 0;  // our read position in the stream
};

}  // namespace qelo::platform::pulse
