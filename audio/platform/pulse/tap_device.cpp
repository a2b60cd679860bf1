// SPDX-License-Identifier: MIT
// Process taps and the aggregate devices that record them.

#include "audio/platform/pulse/tap_device.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "audio/base/log.h"
#include "audio/platform/pulse/pulse_platform.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
// Chunks of 20 ms. The session writes out what it has a quarter of a second
// after the moment; a chunk goes out once its last frame is a hold-back old,
// and chunks of 0.1 s left too little time for a busy machine (seen: samples
// of `them` discarded as late).
constexpr int64_t kChunkFrames = kRate / 50;
// How long the mix waits for the streams' audio of a moment: their fragment,
// the server's latency and a busy machine's delay in reading.
constexpr int64_t kHoldBackFrames = kRate / 10;
constexpr pa_usec_t kTickUsec = 10 * PA_USEC_PER_MSEC;

void tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* data) {
  auto* d = static_cast<TapDevice*>(data);
  if (d->onTick) d->onTick();
  if (d->timer == e && d->context) pa_context_rttime_restart(d->context, e, pa_rtclock_now() + kTickUsec);
}

}  // namespace

void TapDevice::startTimer() {
  if (timer || !api || !context) return;
  timer = pa_context_rttime_new(context, pa_rtclock_now() + kTickUsec, &tick, this);
}

void TapDevice::stopTimer() {
  if (timer && api) api->time_free(timer);
  timer = nullptr;
}

int64_t TapDevice::frameAt(uint64_t hostTime) const {
  const double ns = double(int64_t(hostTime - t0));
  return int64_t(std::llround(ns * kRate / 1e9));
}

void TapDevice::add(const float* samples, uint32_t frames, uint64_t hostTime) {
  const int64_t start = frameAt(hostTime);
  int64_t skip = 0;
  if (start < emitted) {
    skip = std::min<int64_t>(emitted - start, frames);
    lateFrames += uint64_t(skip);
  }
  const int64_t end = start + frames;
  if (end <= emitted) return;
  const size_t needed = size_t(end - emitted) * kChannels;
  if (mix.size() < needed) mix.resize(needed, 0.0f);
  float* out = mix.data() + size_t(start + skip - emitted) * kChannels;
  const float* in = samples + size_t(skip) * kChannels;
  for (int64_t i = 0; i < (frames - skip) * int64_t(kChannels); ++i) out[i] += in[i];
  written = std::max(written, end);
}

std::vector<float> TapDevice::take(int64_t frames) {
  std::vector<float> out(size_t(frames) * kChannels, 0.0f);
  const size_t have = std::min(out.size(), mix.size());
  std::copy(mix.begin(), mix.begin() + std::ptrdiff_t(have), out.begin());
  mix.erase(mix.begin(), mix.begin() + std::ptrdiff_t(have));
  emitted += frames;
  return out;
}

Status PulsePlatform::createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) {
  outDevice = kNoObject;
  Server& s = server();
  Server::Lock lock(s);
  if (description.taps.size() != 1) return kStatusBadArgument;
  auto tap = tapNamed(description.taps[0].uid);
  if (tap == taps_.end()) return kStatusUnknownObject;
  if (!s.ensure() || !s.sync()) return kStatusNoAudioServer;

  auto device = std::make_unique<TapDevice>();
  TapDevice* d = device.get();
  d->id = nextObject_++;
  d->tap = tap->first;
  d->global = tap->second.description.kind == TapDescription::Kind::globalExcludingProcesses;
  d->generation = s.generation();
  d->api = pa_threaded_mainloop_get_api(s.loop());
  d->context = s.context();
  d->t0 = monotonicNow();
  d->onTick = [this, d] {
    if (!d->alive) return;
    if (d->dirty) reconcile(*d);
    flush(*d, false);
  };
  d->watch = s.watch([this, d](Change change) {
    if (change == Change::lost)
      deviceLost(*d);
    else
      reconcile(*d);
  });
  reconcile(*d);
  d->startTimer();
  outDevice = d->id;
  devices_[d->id] = std::move(device);
  return kNoError;
}

void PulsePlatform::reconcile(TapDevice& d) {
  Server& s = *server_;
  d.dirty = false;
  if (!d.alive || !s.connected()) return;
  auto tap = taps_.find(d.tap);
  if (tap == taps_.end()) return;
  std::erase_if(d.judged, [&](const auto& entry) {
    auto in = s.sinkInputs().find(entry.first);
    return in == s.sinkInputs().end() || s.processOf(in->second.client) != entry.second.first;
  });
  std::map<uint32_t, uint32_t> wanted;  // sink input -> its sink
  for (const auto& [index, in] : s.sinkInputs()) {
    if (in.client == s.ownClient() || in.sink == PA_INVALID_INDEX) continue;
    if (records(d, tap->second, index, s.processOf(in.client))) wanted[index] = in.sink;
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
        [dev](const float* samples, uint32_t frames, uint64_t hostTime) { dev->add(samples, frames, hostTime); },
        [dev] { dev->dirty = true; });
    if (stream->state() == RecordStream::State::ended) {
      base::log("tap: the audio server refused to record sink input " + std::to_string(index));
      continue;
    }
    d.streams[index] = std::move(stream);
    d.streamSink[index] = sink;
  }
}

void PulsePlatform::flush(TapDevice& d, bool all) {
  const int64_t horizon = all ? d.written : d.frameAt(monotonicNow()) - kHoldBackFrames;
  while (d.emitted < horizon) {
    const int64_t frames = all ? std::min(kChunkFrames, horizon - d.emitted) : kChunkFrames;
    if (!all && d.emitted + frames > horizon) break;
    const uint64_t hostTime = d.t0 + uint64_t(std::llround(double(d.emitted) * 1e9 / kRate));
    auto samples = std::make_shared<const std::vector<float>>(d.take(frames));
    host::deliver(d.procs, samples, *samples, kChannels, hostTime, all);
  }
  if (d.lateFrames) {
    base::log("tap: " + std::to_string(d.lateFrames) + " frames came after their place in the mix was handed out");
    d.lateFrames = 0;
  }
}

void PulsePlatform::deviceLost(TapDevice& d) {
  if (!d.alive) return;
  // What the streams delivered is the recording's last; then the device is dead.
  flush(d, true);
  d.alive = false;
  d.stopTimer();
  d.streams.clear();
  d.streamSink.clear();
  notifyDeviceLost(d);
}

bool PulsePlatform::deviceRunnable(const host::AggregateDevice& d) {
  return d.alive && server_->generation() == d.generation && server_->connected();
}

void PulsePlatform::handOverLast(host::AggregateDevice& d) {
  // The audio gathered so far is the recording's last; it reaches the proc on
  // its queue, behind what came before.
  flush(static_cast<TapDevice&>(d), true);
}

void PulsePlatform::releaseDevice(host::AggregateDevice& device) {
  auto& d = static_cast<TapDevice&>(device);
  server_->unwatch(d.watch);
  d.stopTimer();
  d.streams.clear();
}

}  // namespace qelo::platform::pulse
