// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/input_engine.h"

#include <vector>

#include "audio/platform/pipewire/microphone_choice.h"

namespace qelo::platform::pipewire {

namespace {
// The graph's usual rate, for a source whose format nobody negotiated yet.
constexpr uint32_t kDefaultRate = 48000;
// How long the defaults may name an unusable source before they are read
// afresh, and how often then: a little less than the microphone's interval
// between looks, so every look after the first reads them. Each reading is a
// binding, during which other clients miss changes of the defaults in turn:
// none while the mirror is sound, and none at the first look, which comes
// just as the session manager chooses the next default.
constexpr std::chrono::milliseconds kRereadAfter{80};
}  // namespace

PipewireInputEngine::PipewireInputEngine(std::shared_ptr<Connection> connection,
                                         std::shared_ptr<server::ObserverHub> hub, std::optional<std::string> named)
    : ServerInputEngine(connection, std::move(hub), std::move(named), "qelo-audio.mic"),
      connection_(std::move(connection)) {}

PipewireInputEngine::~PipewireInputEngine() { stop(); }

PipewireInputEngine::Source PipewireInputEngine::currentSource() const {
  Source s;
  const auto& name = named_ ? named_ : connection_->defaultSourceName();
  const NodeInfo* node = name ? connection_->nodeByName(*name) : nullptr;
  if (!node) return s;
  s.node = node->id;
  uint32_t channels = node->formatChannels;
  // Before any format was negotiated, a source has one output per channel;
  // a virtual source marks them as monitor ports, so those count too.
  if (channels == 0)
    for (const auto& [id, p] : connection_->ports())
      if (p.nodeId == node->id && p.output) ++channels;
  if (channels == 0) return s;
  s.format.sampleRate = node->formatRate ? node->formatRate : kDefaultRate;
  s.format.channels = channels;
  s.format.sampleType = SampleType::float32;
  s.format.interleaved = true;
  return s;
}

std::optional<std::string> PipewireInputEngine::refusal(const NodeInfo& node) const {
  const auto& configured = connection_->configuredSourceName();
  return notAMicrophone(node, named_ || (configured && *configured == node.name));
}

PipewireInputEngine::Source PipewireInputEngine::sourceToStart() {
  Source s = currentSource();
  if (named_) return s;
  const NodeInfo* node = s.node ? connection_->node(s.node) : nullptr;
  if (node && s.format.sampleRate > 0 && s.format.channels > 0 && !refusal(*node)) {
    doubtSince_.reset();
    return s;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!doubtSince_) doubtSince_ = now;
  if (now - *doubtSince_ < kRereadAfter || (rereadAt_ && now - *rereadAt_ < kRereadAfter)) return s;
  rereadAt_ = now;
  if (connection_->rereadDefaults()) s = currentSource();
  return s;
}

AudioFormat PipewireInputEngine::inputFormat() {
  Connection::Lock lock(*connection_);
  if (!connection_->ensure() || !connection_->sync()) return {};
  Source source = sourceToStart();
  if (named_ && source.node == 0) reportNamedMissing();
  return source.format;
}

std::optional<std::string> PipewireInputEngine::start() {
  const uint32_t bufferSize = tapBufferSize();
  Connection::Lock lock(*connection_);
  if (stream_) return std::nullopt;
  if (!connection_->ensure() || !connection_->sync()) return std::string("the audio server is not reachable");
  Source source = sourceToStart();
  if (named_ && source.node == 0) return "no source named \"" + *named_ + "\"";
  if (source.format.sampleRate <= 0 || source.format.channels == 0) return std::string("no input device");
  const NodeInfo* node = connection_->node(source.node);
  if (auto why = refusal(*node)) return why;
  CaptureConfig config;
  config.nodeName = "qelo-audio-microphone";
  config.description = "Qelo Ostrel microphone";
  config.rate = uint32_t(source.format.sampleRate);
  config.channels = source.format.channels;
  config.autoconnect = true;
  config.target = node->name;
  config.captureSink = node->mediaClass.rfind("Audio/Sink", 0) == 0;
  config.chunkFrames = bufferSize;
  const AudioFormat format = source.format;
  auto onChunk = [this, format](std::shared_ptr<const Chunk> chunk) {
    auto block = tapBlock();
    if (!block) return;
    const Stamp& stamp = chunk->stamp();
    deliver(std::move(block), chunk, chunk->samples(), format, AudioTime{stamp.hostTime, true, stamp.timelineMoved});
  };
  auto onState = [this] {
    if (stream_ && stream_->state() == CaptureStream::State::failed) changed();
  };
  stream_ = CaptureStream::create(*connection_, config, onChunk, onState);
  if (!stream_ || !connection_->sync() || stream_->state() == CaptureStream::State::failed) {
    stream_.reset();
    return std::string("the audio server refused the capture stream");
  }
  started_ = source;
  watchInput([this](Change change) {
    if (!stream_) return;
    if (change == Change::lost) {
      stream_.reset();
      changed();
    } else if (currentSource() != started_) {
      changed();
    } else {
      // The session manager links the source we named; nothing else may
      // play into the microphone.
      const uint32_t source = started_.node;
      connection_->removeForeignLinks(stream_->nodeId(), [source](const LinkInfo& l) { return l.outNode == source; });
    }
  });
  return std::nullopt;
}

void PipewireInputEngine::endStream() {
  if (stream_) stream_->handOverHeld(kLastCycleWait);
  stream_.reset();
}

}  // namespace qelo::platform::pipewire
