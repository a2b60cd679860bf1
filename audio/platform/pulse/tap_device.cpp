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
// Chunks of 0.1 s, as the microphone's.
constexpr int64_t kChunkFrames = kRate / 10;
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

Status PulsePlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  outTap = kNoObject;
  Server& s = server();
  Server::Lock lock(s);
  if (description.kind == TapDescription::Kind::mixdownOfProcesses && description.processes.empty())
    return kStatusBadArgument;
  if (!s.ensure()) return kStatusNoAudioServer;
  Tap tap{description, {}, {}};
  for (ObjectID process : description.processes) {
    auto pid = pidOfObject(process);
    if (!pid) return kStatusUnknownObject;
    tap.pids.insert(*pid);
  }
  std::vector<int32_t> roots(tap.pids.begin(), tap.pids.end());
  // This program's own audio is never part of a family, even when named.
  for (int32_t pid : description.requestedPids)
    if (pid > 0 && pid != ownPid()) roots.push_back(pid);
  tap.roots = host::familyRoots(roots, s.processSource());
  outTap = nextObject_++;
  taps_[outTap] = std::move(tap);
  return kNoError;
}

Status PulsePlatform::destroyProcessTap(ObjectID tap) {
  Server& s = server();
  Server::Lock lock(s);
  return taps_.erase(tap) ? kNoError : kStatusUnknownObject;
}

bool PulsePlatform::belongsToTap(const Tap& tap, int32_t pid) {
  return host::inFamily(tap.roots, pid, server_->processSource(), [this](int32_t child) { return parentPid(child); });
}

Status PulsePlatform::createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) {
  outDevice = kNoObject;
  Server& s = server();
  Server::Lock lock(s);
  if (description.taps.size() != 1) return kStatusBadArgument;
  auto tap = std::find_if(taps_.begin(), taps_.end(),
                          [&](const auto& t) { return t.second.description.uuid == description.taps[0].uid; });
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
  const int32_t self = ownPid();
  std::erase_if(d.judged, [&](const auto& entry) {
    auto in = s.sinkInputs().find(entry.first);
    return in == s.sinkInputs().end() || s.processOf(in->second.client) != entry.second.first;
  });
  std::map<uint32_t, uint32_t> wanted;  // sink input -> its sink
  for (const auto& [index, in] : s.sinkInputs()) {
    if (in.client == s.ownClient() || in.sink == PA_INVALID_INDEX) continue;
    auto pid = s.processOf(in.client);
    if (d.global) {
      if (!(pid && (*pid == self || tap->second.pids.count(*pid)))) wanted[index] = in.sink;
      continue;
    }
    if (!pid) continue;
    auto judged = d.judged.find(index);
    if (judged == d.judged.end())
      judged = d.judged.emplace(index, std::make_pair(*pid, belongsToTap(tap->second, *pid))).first;
    if (judged->second.second) wanted[index] = in.sink;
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
    for (const auto& [id, proc] : d.procs) {
      if (!proc->started.load()) continue;
      proc->queue->async([proc = proc, samples, hostTime, last = all] {
        if (!last && !proc->started.load()) return;
        AudioBuffer buffer;
        buffer.numberChannels = kChannels;
        buffer.dataByteSize = uint32_t(samples->size() * sizeof(float));
        // The interface hands out mutable memory; nobody writes to input.
        buffer.data = reinterpret_cast<std::byte*>(const_cast<float*>(samples->data()));
        const AudioTimeStamp now{monotonicNow(), kTimeStampHostTimeValid};
        const AudioTimeStamp inputTime{hostTime, kTimeStampHostTimeValid};
        proc->block(now, std::span<const AudioBuffer>(&buffer, 1), inputTime, std::span<AudioBuffer>(),
                    AudioTimeStamp{});
      });
    }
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
  for (const auto& e : listeners_) {
    if (e.object != d.id || e.address.selector != kDeviceIsAlive) continue;
    e.queue->async([listener = e.listener, active = e.active] {
      if (active->load()) (*listener)();
    });
  }
}

Status PulsePlatform::destroyAggregateDevice(ObjectID device) {
  Server& s = server();
  Server::Lock lock(s);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  TapDevice& d = *it->second;
  s.unwatch(d.watch);
  d.stopTimer();
  for (auto& [id, proc] : d.procs) proc->started.store(false);
  d.streams.clear();
  devices_.erase(it);
  return kNoError;
}

Status PulsePlatform::createIOProcID(ObjectID device, dispatch::SerialQueue& queue, IOBlock block,
                                     IOProcID& outProcID) {
  outProcID = 0;
  if (!block) return kStatusBadArgument;
  Server& s = server();
  Server::Lock lock(s);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = std::make_shared<IOProc>();
  proc->block = std::move(block);
  proc->queue = &queue;
  outProcID = nextProcID_++;
  it->second->procs[outProcID] = std::move(proc);
  return kNoError;
}

Status PulsePlatform::deviceStart(ObjectID device, IOProcID procID) {
  Server& s = server();
  Server::Lock lock(s);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = it->second->procs.find(procID);
  if (proc == it->second->procs.end()) return kStatusUnknownProcID;
  if (!it->second->alive || s.generation() != it->second->generation || !s.connected()) return kStatusDeviceDead;
  proc->second->started.store(true);
  return kNoError;
}

Status PulsePlatform::deviceStop(ObjectID device, IOProcID procID) {
  Server& s = server();
  Server::Lock lock(s);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = it->second->procs.find(procID);
  if (proc == it->second->procs.end()) return kStatusUnknownProcID;
  TapDevice& d = *it->second;
  // The audio gathered so far is the recording's last; it reaches the proc on
  // its queue, behind what came before.
  if (proc->second->started.load() && d.alive) flush(d, true);
  proc->second->started.store(false);
  return kNoError;
}

Status PulsePlatform::destroyIOProcID(ObjectID device, IOProcID procID) {
  Server& s = server();
  Server::Lock lock(s);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kStatusUnknownObject;
  auto proc = it->second->procs.find(procID);
  if (proc == it->second->procs.end()) return kStatusUnknownProcID;
  proc->second->started.store(false);
  it->second->procs.erase(proc);
  return kNoError;
}

}  // namespace qelo::platform::pulse
