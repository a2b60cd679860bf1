// SPDX-License-Identifier: MIT
// Process taps and the aggregate devices that record them.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "audio/base/log.h"
#include "audio/platform/host/process_family.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/device.h"
#include "audio/platform/pipewire/pipewire_platform.h"

namespace qelo::platform::pipewire {

namespace {

// Which of our two inputs a played channel goes to: left channels left,
// right channels right, everything else (mono, centre, bass) to both.
std::vector<std::string> targetChannels(const std::string& channel) {
  if (channel == "FL" || channel == "FR") return {channel};
  if (channel.size() >= 2 && channel != "MONO") {
    if (channel.back() == 'L') return {"FL"};
    if (channel.back() == 'R') return {"FR"};
  }
  return {"FL", "FR"};
}

bool isSink(const NodeInfo& n) {
  return n.mediaClass.rfind("Audio/Sink", 0) == 0 || n.mediaClass.rfind("Audio/Duplex", 0) == 0;
}

// Output ports linked into a sink's inputs, with the channels of the sink
// ports each one reaches ("" for a sink port that names none).
std::map<uint32_t, std::set<std::string>> intoSinks(const Connection& c) {
  std::map<uint32_t, std::set<std::string>> out;
  for (const auto& [id, l] : c.links()) {
    const NodeInfo* to = c.node(l.inNode);
    if (!to || !isSink(*to)) continue;
    auto in = c.ports().find(l.inPort);
    out[l.outPort].insert(in != c.ports().end() ? in->second.channel : std::string());
  }
  return out;
}

// A node without a media class is playback when its audio goes into a sink:
// a JACK client's node, which the session manager leaves alone and the
// client links itself. Sources, monitors, capture streams and filters all
// have a class, and a node that only feeds another client's capture stream
// is not playing to anyone's speakers.
bool playsIntoASink(const Connection& c, uint32_t node, const std::map<uint32_t, std::set<std::string>>& into) {
  for (const auto& [id, p] : c.ports())
    if (p.nodeId == node && p.output && !p.monitor && p.audio && into.count(id)) return true;
  return false;
}

}  // namespace

LinkProxy::LinkProxy(pw_core* core, uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort)
    : outPort_(outPort), inPort_(inPort) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  proxy_ = static_cast<pw_proxy*>(
      pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (!proxy_) return;
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.error = &LinkProxy::onError;
    return e;
  }();
  pw_proxy_add_listener(proxy_, &listener_, &events, this);
}

LinkProxy::~LinkProxy() {
  if (!proxy_) return;
  spa_hook_remove(&listener_);
  pw_proxy_destroy(proxy_);
}

void LinkProxy::onError(void* data, int /*seq*/, int res, const char* message) {
  auto* link = static_cast<LinkProxy*>(data);
  if (link->refused_) return;
  link->refused_ = true;
  base::log("tap: the audio server refused the link from port " + std::to_string(link->outPort_) + " to port " +
            std::to_string(link->inPort_) + ": " + (message ? message : spa_strerror(res)));
}

Status PipewirePlatform::createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) {
  outDevice = kNoObject;
  Connection& c = connection();
  Connection::Lock lock(c);
  if (description.taps.size() != 1) return kStatusBadArgument;
  auto tap = tapNamed(description.taps[0].uid);
  if (tap == taps_.end()) return kStatusUnknownObject;
  if (!c.ensure()) return kStatusNoAudioServer;

  auto device = std::make_unique<Device>();
  Device* d = device.get();
  d->id = nextObject_++;
  d->tap = tap->first;
  d->global = tap->second.description.kind == TapDescription::Kind::globalExcludingProcesses;
  d->generation = c.generation();
  const AudioFormat format = tapFormat();
  CaptureConfig config;
  config.nodeName = "qelo-audio-tap-" + std::to_string(d->id);
  config.description = description.name.empty() ? "Qelo Ostrel call" : description.name;
  config.rate = uint32_t(format.sampleRate);
  config.channels = format.channels;
  config.autoconnect = false;
  config.unmanaged = true;
  // Chunks of 0.1 s, as the microphone's: a few wake-ups a second instead of
  // one per graph cycle, and the pool holds 1.6 s of audio at any quantum.
  config.chunkFrames = config.rate / 10;
  d->stream = CaptureStream::create(
      c, config, [this, d](std::shared_ptr<const Chunk> chunk) { deliver(*d, chunk); },
      [this, d] {
        if (d->stream && d->stream->state() == CaptureStream::State::failed)
          deviceLost(*d);
        else if (d->alive)
          reconcileLinks(*d);
      });
  if (!d->stream || !c.sync() || d->stream->state() == CaptureStream::State::failed) {
    d->stream.reset();
    return kStatusStreamRefused;
  }
  d->watch = c.watch([this, d](Change change) {
    if (change == Change::lost) {
      deviceLost(*d);
      d->stream.reset();  // before the connection it lives on goes
    } else {
      reconcileLinks(*d);
    }
  });
  reconcileLinks(*d);
  outDevice = d->id;
  devices_[d->id] = std::move(device);
  return kNoError;
}

void PipewirePlatform::reconcileLinks(Device& d) {
  Connection& c = *connection_;
  if (!d.alive || !d.stream || !c.connected()) return;
  const uint32_t ours = d.stream->nodeId();
  if (ours == 0) return;
  std::map<std::string, uint32_t> inputs;  // our input ports by channel
  for (const auto& [id, p] : c.ports())
    if (p.nodeId == ours && !p.output) inputs[p.channel] = id;
  if (inputs.empty()) return;

  auto tap = taps_.find(d.tap);
  if (tap == taps_.end()) return;
  // Playback streams straight from their ports, whatever device they play
  // to: sample-exact, unlike a sink's monitor, which lags by a cycle or two.
  std::erase_if(d.judged, [&](const auto& entry) {
    const NodeInfo* n = c.node(entry.first);
    return !n || c.processOf(*n) != entry.second.first;
  });
  // What plays into a sink, port by port, with the channels of the sink's
  // ports it reaches.
  const auto into = intoSinks(c);
  std::set<uint32_t> sourceNodes;
  for (const auto& [id, n] : c.nodes()) {
    if (id == ours || !(n.mediaClass == "Stream/Output/Audio" || (n.mediaClass.empty() && playsIntoASink(c, id, into))))
      continue;
    if (records(d, tap->second, id, c.processOf(n))) sourceNodes.insert(id);
  }

  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted;  // (out port, in port) -> out node
  for (const auto& [id, p] : c.ports()) {
    if (!p.output || p.monitor || !p.audio || !sourceNodes.count(p.nodeId)) continue;
    // A port that names no channel (a JACK client's) plays the channels of
    // the sink ports it is linked to.
    std::set<std::string> channels;
    if (!p.channel.empty()) {
      channels.insert(p.channel);
    } else if (auto reached = into.find(id); reached != into.end()) {
      channels = reached->second;
    }
    if (channels.empty()) channels.insert("");
    for (const auto& played : channels)
      for (const auto& ch : targetChannels(played))
        if (auto in = inputs.find(ch); in != inputs.end()) wanted[{id, in->second}] = p.nodeId;
  }
  std::erase_if(d.links, [&](const auto& link) { return !wanted.count(link.first); });
  for (const auto& [ports, outNode] : wanted) {
    if (d.links.count(ports)) continue;
    auto link = std::make_unique<LinkProxy>(c.core(), outNode, ports.first, ours, ports.second);
    if (link->valid()) d.links[ports] = std::move(link);
  }
  // Anything else linked into the tap (by hand, or by the session manager
  // for a stream that names the tap as its target) is a stranger's audio.
  c.removeForeignLinks(ours, [&](const LinkInfo& l) { return d.links.count({l.outPort, l.inPort}) > 0; });
}

void PipewirePlatform::deviceLost(Device& d) {
  if (!d.alive) return;
  d.alive = false;
  // The stream stays until the device is destroyed or the connection goes:
  // this may run inside one of the stream's own events.
  d.links.clear();
  notifyDeviceLost(d);
}

void PipewirePlatform::deliver(Device& d, const std::shared_ptr<const Chunk>& chunk) {
  const Stamp& stamp = chunk->stamp();
  const AudioTimeStamp time{stamp.hostTime,
                            kTimeStampHostTimeValid | (stamp.timelineMoved ? kTimeStampTimelineMoved : 0u)};
  server::deliver(d.procs, chunk, chunk->samples(), chunk->channels(), time, d.stopping);
}

bool PipewirePlatform::deviceRunnable(const server::AggregateDevice& device) {
  const auto& d = static_cast<const Device&>(device);
  const Connection& c = *connection_;
  return d.alive && d.stream && c.generation() == d.generation && c.connected();
}

void PipewirePlatform::handOverLast(server::AggregateDevice& device) {
  auto& d = static_cast<Device&>(device);
  if (!d.stream) return;
  // The audio gathered so far is the recording's last; it reaches the proc
  // on its queue, behind what came before.
  d.stopping = true;
  d.stream->handOverHeld(kLastCycleWait);
  d.stopping = false;
}

void PipewirePlatform::releaseDevice(server::AggregateDevice& device) {
  auto& d = static_cast<Device&>(device);
  connection_->unwatch(d.watch);
  d.links.clear();
  d.stream.reset();
}

}  // namespace qelo::platform::pipewire
