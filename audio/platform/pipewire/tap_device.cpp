// SPDX-License-Identifier: MIT
// The aggregate devices that record process taps: our capture stream, and
// the links into it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "audio/platform/pipewire/tap_device.h"

#include "audio/base/log.h"
#include "audio/platform/pipewire/connection.h"

namespace qelo::platform::pipewire {

namespace {

// Which of our two inputs a played channel goes to: left channels left,
// right channels right, everything else (mono, centre, bass) to both.
std::vector<std::string> targetChannels(const std::string& channel) {
  if (channel == "FL" || channel == "FR") return {channel};
  if (channel.size() >= 2 && channel != "MONO") {
    // The last letter decides: "RL" goes to FL and "SR" to FR, while "FC" and "LFE" end in neither
    // and fall through to both.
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

// Asks the server's link factory to join one output port to one input port. A null proxy is a
// failure known at once; a refusal by the server comes later, through onError.
LinkProxy::LinkProxy(pw_core* core, uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort)
    : outPort_(outPort), inPort_(inPort) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
  // Without lingering the link goes away together with this client's hold on it, so a crash leaves
  // no links behind.
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  proxy_ = static_cast<pw_proxy*>(
      pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (!proxy_) return;
  // The listener keeps a pointer to this table and not a copy, so the table is static and shared
  // by the links.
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
  // The hook sits inside this object and has to be unlinked before the proxy goes. A link without
  // a proxy never had one added.
  spa_hook_remove(&listener_);
  pw_proxy_destroy(proxy_);
}

void LinkProxy::onError(void* data, int /*seq*/, int res, const char* message) {
  auto* link = static_cast<LinkProxy*>(data);
  // Logs the first refusal alone. The object stays in the device's links, so reconcileLinks does
  // not ask for the same pair again while it is still wanted.
  if (link->refused_) return;
  link->refused_ = true;
  base::log("tap: the audio server refused the link from port " + std::to_string(link->outPort_) + " to port " +
            std::to_string(link->inPort_) + ": " + (message ? message : spa_strerror(res)));
}

namespace {

void reconcile(Connection& c, TapDevice& d) {
  if (!d.alive || !d.stream || !c.connected()) return;
  const uint32_t ours = d.stream->nodeId();
  if (ours == 0) return;
  std::map<std::string, uint32_t> inputs;  // our input ports by channel
  for (const auto& [id, p] : c.ports())
    if (p.nodeId == ours && !p.output) inputs[p.channel] = id;
  if (inputs.empty()) return;

  // Playback streams straight from their ports, whatever device they play
  // to: sample-exact, unlike a sink's monitor, which lags by a cycle or two.
  if (!d.owner->rejudge(d, [&](uint32_t stream) -> std::optional<int32_t> {
        const NodeInfo* n = c.node(stream);
        return n ? c.processOf(*n) : std::nullopt;
      }))
    return;
  // What plays into a sink, port by port, with the channels of the sink's
  // ports it reaches.
  const auto into = intoSinks(c);
  std::set<uint32_t> sourceNodes;
  for (const auto& [id, n] : c.nodes()) {
    if (id == ours || !(n.mediaClass == "Stream/Output/Audio" || (n.mediaClass.empty() && playsIntoASink(c, id, into))))
      continue;
    if (d.owner->records(d, id, c.processOf(n))) sourceNodes.insert(id);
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

void deliver(TapDevice& d, const std::shared_ptr<const Chunk>& chunk) {
  const Stamp& stamp = chunk->stamp();
  const AudioTimeStamp time{stamp.hostTime,
                            kTimeStampHostTimeValid | (stamp.timelineMoved ? kTimeStampTimelineMoved : 0u)};
  server::deliver(d.procs, chunk, chunk->samples(), chunk->channels(), time, d.stopping);
}

}  // namespace

std::unique_ptr<server::AggregateDevice> Connection::newDevice() { return std::make_unique<TapDevice>(); }

Status Connection::openDevice(server::AggregateDevice& device, const AggregateDeviceDescription& description) {
  auto* d = static_cast<TapDevice*>(&device);
  const AudioFormat format = server::tapFormat();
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
      *this, config, [d](std::shared_ptr<const Chunk> chunk) { deliver(*d, chunk); },
      [this, d] {
        if (d->stream && d->stream->state() == CaptureStream::State::failed)
          d->owner->lost(*d);
        else if (d->alive)
          reconcile(*this, *d);
      });
  if (!d->stream || !sync() || d->stream->state() == CaptureStream::State::failed) {
    d->stream.reset();
    return kStatusStreamRefused;
  }
  d->watch = watch([this, d](Change change) {
    if (change == Change::lost) {
      d->owner->lost(*d);
      d->stream.reset();  // before the connection it lives on goes
    } else {
      reconcile(*this, *d);
    }
  });
  reconcile(*this, *d);
  return kNoError;
}

bool Connection::deviceAlive(const server::AggregateDevice& device) const {
  const auto& d = static_cast<const TapDevice&>(device);
  return d.stream && d.stream->state() != CaptureStream::State::failed;
}

bool Connection::deviceRunnable(const server::AggregateDevice& device) const {
  return static_cast<const TapDevice&>(device).stream != nullptr;
}

void Connection::handOverLast(server::AggregateDevice& device) {
  auto& d = static_cast<TapDevice&>(device);
  if (!d.stream) return;
  // The audio gathered so far is the recording's last; it reaches the proc
  // on its queue, behind what came before.
  d.stopping = true;
  d.stream->handOverHeld(kLastCycleWait);
  d.stopping = false;
}

void Connection::deviceLost(server::AggregateDevice& device) {
  // The stream stays until the device is destroyed or the connection goes:
  // this may run inside one of the stream's own events.
  static_cast<TapDevice&>(device).links.clear();
}

void Connection::releaseDevice(server::AggregateDevice& device) {
  auto& d = static_cast<TapDevice&>(device);
  unwatch(d.watch);
  d.links.clear();
  d.stream.reset();
}

}  // namespace qelo::platform::pipewire
