// SPDX-License-Identifier: MIT
// The aggregate devices that record process taps: a record stream per
// tapped sink input, and their mix.

#include "audio/platform/pulse/tap_device.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "audio/base/log.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
// Chunks of 50 ms: each is one call of the IO procs, which wakes their queue
// and, through the conversion, the session's. The session writes a moment
// out a quarter of a second after it; a chunk's first frame is at most a
// chunk, the loop's pacing and the hold-back old when it goes out.
constexpr int64_t kChunkFrames = kRate / 20;
// How long the mix waits for a stream that brings nothing, in case it is
// only late: the server's latency and a busy machine's delay in reading.
constexpr int64_t kHoldBackFrames = kRate / 10;
// While no stream brings audio, the mix is handed out by the clock.
constexpr pa_usec_t kIdleTickUsec = 50 * PA_USEC_PER_MSEC;

void tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* d = static_cast<TapDevice*>(data);
  d->tickIn(kIdleTickUsec);
  if (d->onTick) d->onTick();
}

}  // namespace

void TapDevice::tickIn(pa_usec_t usec) {
  if (!api || !context) return;
  if (timer)
    pa_context_rttime_restart(context, timer, pa_rtclock_now() + usec);
  else
    timer = pa_context_rttime_new(context, pa_rtclock_now() + usec, &tick, this);
}

void TapDevice::stopTimer() {
  if (timer && api) api->time_free(timer);
  timer = nullptr;
}

int64_t TapDevice::frameAt(uint64_t hostTime) const {
  const double ns = double(int64_t(hostTime - t0));
  return int64_t(std::llround(ns * kRate / 1e9));
}

void TapDevice::add(uint32_t sinkInput, const float* samples, uint32_t frames, uint64_t hostTime) {
  const int64_t start = frameAt(hostTime);
  const int64_t end = start + frames;
  int64_t& reached = delivered[sinkInput];
  reached = std::max(reached, end);
  int64_t skip = 0;
  if (start < emitted) {
    skip = std::min<int64_t>(emitted - start, frames);
    lateFrames += uint64_t(skip);
  }
  if (end <= emitted) return;
  const size_t needed = size_t(end - emitted) * kChannels;
  if (mix.size() < needed) mix.resize(needed, 0.0f);
  float* out = mix.data() + size_t(start + skip - emitted) * kChannels;
  const float* in = samples + size_t(skip) * kChannels;
  for (int64_t i = 0; i < (frames - skip) * int64_t(kChannels); ++i) out[i] += in[i];
  written = std::max(written, end);
}

int64_t TapDevice::horizon(uint64_t now) const {
  const int64_t at = frameAt(now);
  // With no stream the mix waits as for a silent one: a stream that appears
  // brings audio from a moment ago.
  int64_t complete = streams.empty() ? at - kHoldBackFrames : at;
  for (const auto& [index, stream] : streams) {
    auto d = delivered.find(index);
    complete = std::min(complete, d == delivered.end() ? std::numeric_limits<int64_t>::min() : d->second);
  }
  return std::max(complete, at - kHoldBackFrames);
}

std::vector<float> TapDevice::take(int64_t frames) {
  std::vector<float> out(size_t(frames) * kChannels, 0.0f);
  const size_t have = std::min(out.size(), mix.size());
  std::copy(mix.begin(), mix.begin() + std::ptrdiff_t(have), out.begin());
  mix.erase(mix.begin(), mix.begin() + std::ptrdiff_t(have));
  emitted += frames;
  return out;
}

namespace {

void reconcile(Server& s, TapDevice& d) {
  d.dirty = false;
  if (!d.alive || !s.connected()) return;
  if (!d.owner->rejudge(d, [&](uint32_t stream) -> std::optional<int32_t> {
        auto in = s.sinkInputs().find(stream);
        return in == s.sinkInputs().end() ? std::nullopt : s.processOf(in->second.client);
      }))
    return;
  std::map<uint32_t, uint32_t> wanted;  // sink input -> its sink
  for (const auto& [index, in] : s.sinkInputs()) {
    if (in.client == s.ownClient() || in.sink == PA_INVALID_INDEX) continue;
    if (d.owner->records(d, index, s.processOf(in.client))) wanted[index] = in.sink;
  }
  // Streams of sink inputs gone, moved to another sink (the server ends a
  // stream tied to a sink input that moves), or ended otherwise.
  for (auto it = d.streams.begin(); it != d.streams.end();) {
    auto w = wanted.find(it->first);
    const bool keep =
        w != wanted.end() && d.streamSink[it->first] == w->second && it->second->state() != RecordStream::State::ended;
    if (keep) {
      ++it;
    } else {
      d.streamSink.erase(it->first);
      d.delivered.erase(it->first);
      it = d.streams.erase(it);
    }
  }
  for (const auto& [index, sink] : wanted) {
    if (d.streams.count(index)) continue;
    auto sinkEntry = s.sinks().find(sink);
    if (sinkEntry == s.sinks().end() || sinkEntry->second.monitorSource.empty()) continue;
    RecordConfig config;
    config.name = "Qelo Ostrel call";
    config.source = sinkEntry->second.monitorSource;
    config.rate = kRate;
    config.channels = kChannels;
    config.sinkInput = index;
    TapDevice* dev = &d;
    auto stream = std::make_unique<RecordStream>(
        s, config,
        [dev, index](const float* samples, uint32_t frames, uint64_t hostTime, bool /*moved: mixed by its stamp*/) {
          dev->add(index, samples, frames, hostTime);
          if (dev->onAudio) dev->onAudio();
        },
        [dev] {
          // Reconciled on the loop, outside the stream's own callback.
          dev->dirty = true;
          dev->tickIn(0);
        });
    if (stream->state() == RecordStream::State::ended) {
      base::log("tap: the audio server refused to record sink input " + std::to_string(index));
      continue;
    }
    d.streams[index] = std::move(stream);
    d.streamSink[index] = sink;
  }
}

void flush(TapDevice& d, bool all) {
  const int64_t horizon = all ? d.written : d.horizon(dispatch::monotonicNanoseconds());
  while (d.emitted < horizon) {
    const int64_t frames = all ? std::min(kChunkFrames, horizon - d.emitted) : kChunkFrames;
    if (!all && d.emitted + frames > horizon) break;
    const uint64_t hostTime = d.t0 + uint64_t(std::llround(double(d.emitted) * 1e9 / kRate));
    // The mix's timeline is the host clock's, and never interrupted: only its
    // first chunk continues nothing.
    const uint32_t flags = kTimeStampHostTimeValid | (d.emitted == 0 ? kTimeStampTimelineMoved : 0u);
    auto samples = std::make_shared<const std::vector<float>>(d.take(frames));
    server::deliver(d.procs, samples, *samples, kChannels, {hostTime, flags}, all);
  }
  if (d.lateFrames) {
    base::log("tap: " + std::to_string(d.lateFrames) + " frames came after their place in the mix was handed out");
    d.lateFrames = 0;
  }
}

}  // namespace

std::unique_ptr<server::AggregateDevice> Server::newDevice() { return std::make_unique<TapDevice>(); }

Status Server::openDevice(server::AggregateDevice& device, const AggregateDeviceDescription&) {
  if (!sync()) return kStatusNoAudioServer;
  auto* d = static_cast<TapDevice*>(&device);
  d->api = loop_.api();
  d->context = context_;
  d->t0 = dispatch::monotonicNanoseconds();
  d->onTick = [this, d] {
    if (!d->alive) return;
    if (d->dirty) reconcile(*this, *d);
    flush(*d, false);
  };
  d->onAudio = [d] {
    if (!d->alive) return;
    d->tickIn(kIdleTickUsec);
    flush(*d, false);
  };
  d->watch = watch([this, d](Change change) {
    if (change == Change::lost)
      d->owner->lost(*d);
    else
      reconcile(*this, *d);
  });
  reconcile(*this, *d);
  d->tickIn(kIdleTickUsec);
  return kNoError;
}

// The monitor streams come and go with what is played; the device lives as
// long as its connection.
bool Server::deviceAlive(const server::AggregateDevice&) const { return true; }
bool Server::deviceRunnable(const server::AggregateDevice&) const { return true; }

void Server::deviceLost(server::AggregateDevice& device) {
  auto& d = static_cast<TapDevice&>(device);
  // What the streams delivered is the recording's last; then the device is dead.
  flush(d, true);
  d.stopTimer();
  d.streams.clear();
  d.streamSink.clear();
  d.delivered.clear();
}

void Server::handOverLast(server::AggregateDevice& d) {
  // The audio gathered so far is the recording's last; it reaches the proc on
  // its queue, behind what came before.
  flush(static_cast<TapDevice&>(d), true);
}

void Server::releaseDevice(server::AggregateDevice& device) {
  auto& d = static_cast<TapDevice&>(device);
  unwatch(d.watch);
  d.stopTimer();
  d.streams.clear();
}

}  // namespace qelo::platform::pulse
