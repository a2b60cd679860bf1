// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/platform/server/aggregate_device.h"
#include "audio/platform/platform.h"
#include "audio/platform/pulse/record_stream.h"

namespace qelo::platform::pulse {

// An aggregate device on a PulseAudio server: one record stream per tapped
// sink input, on its sink's monitor and limited to it, mixed here on a
// timeline of the host clock at the tap's rate.
//
// The mixing is ours because the server has none to offer: a monitor stream
// carries one sink input, and a sink's monitor carries every client's audio,
// not the family's. A session records one device per tap as one stream, as
// on PipeWire, whose graph mixes the links into our capture stream. So the
// streams, each on its own sink and so on its own device's clock, are mixed
// before the session sees them, and by their stamps: they read at their own
// moments and drift apart, and a stream stamped anew (see RecordStream) goes
// where its stamp puts it. The session then places the mix as one stream,
// by the same rules as every source's.
//
// Each stream adds its audio at the place its stamps give it; the mix is
// handed out in chunks up to where every stream has delivered, or where a
// stream that falls silent may no longer add to (the hold-back). The streams'
// audio drives the hand-out; a timer takes over while none comes. Audio that
// comes after its place was handed out is counted and logged here: only the
// mix knows it.
struct TapDevice : server::AggregateDevice {
  bool dirty = false;  // a stream ended: the streams are reconciled at the next tick
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;  // of the connection the device was made on
  pa_time_event* timer = nullptr;
  std::function<void()> onTick;
  std::function<void()> onAudio;  // after a stream added audio

  // The timeline: frame 0 at t0; `mix` holds the frames from `emitted` on.
  uint64_t t0 = 0;
  int64_t emitted = 0;
  int64_t written = 0;  // one past the last frame any stream added
  std::vector<float> mix;
  uint64_t lateFrames = 0;

  std::map<uint32_t, std::unique_ptr<RecordStream>> streams;  // by sink input
  std::map<uint32_t, uint32_t> streamSink;                    // sink input -> the sink recorded
  std::map<uint32_t, int64_t> delivered;                      // sink input -> one past its last frame

  TapDevice() = default;
  ~TapDevice() override { stopTimer(); }

  // The next tick in `usec` from now; the timer is made on first use.
  void tickIn(pa_usec_t usec);
  void stopTimer();
  // The grid frame of a host time.
  int64_t frameAt(uint64_t hostTime) const;
  void add(uint32_t sinkInput, const float* samples, uint32_t frames, uint64_t hostTime);
  // How far the mix is complete at host time `now`.
  int64_t horizon(uint64_t now) const;
  // Takes up to `frames` frames off the front of the mix.
  std::vector<float> take(int64_t frames);
};

}  // namespace qelo::platform::pulse
