// SPDX-License-Identifier: MIT
#include "audio/platform/pulse/input_engine.h"

#include <cmath>
#include <utility>

#include "audio/platform/server/microphone_choice.h"
#include "audio/platform/pulse/server.h"

namespace qelo::platform::pulse {

// Captures the microphone through a PulseAudio record stream and passes it to the tap in chunks of
// the tap's buffer size. start picks a source, waits for the stream to become ready and then
// watches for input changes. The stream's callback feeds add, which gathers samples until handOver
// delivers them with the capture time of their first frame.
PulseInputEngine::PulseInputEngine(std::shared_ptr<Server> server, std::shared_ptr<server::ObserverHub> hub,
                                   std::optional<std::string> named)
    : ServerInputEngine(server, std::move(hub), std::move(named), "qelo-audio.mic"), server_(std::move(server)) {}

// Stopping can't be left to the base destructor: by then stream_ and held_ are gone and endStream
// no longer resolves to this override.
PulseInputEngine::~PulseInputEngine() { stop(); }

PulseInputEngine::Source PulseInputEngine::currentSource() const {
  Source s;
  const std::string& name = named_ ? *named_ : server_->defaultSourceName();
  const SourceEntry* source = name.empty() ? nullptr : server_->sourceByName(name);
  // The default Source returned here has index PA_INVALID_INDEX, which the callers read as no
  // input.
  if (!source || source->rate == 0 || source->channels == 0) return s;
  s.index = source->index;
  s.name = source->name;
  s.format = AudioFormat{double(source->rate), source->channels, SampleType::float32, true};
  return s;
}

AudioFormat PulseInputEngine::inputFormat() {
  Server::Lock lock(*server_);
  if (!server_->ensure() || !server_->sync()) return {};
  Source source = currentSource();
  if (named_ && source.index == PA_INVALID_INDEX) reportNamedMissing();
  return source.format;
}

std::optional<std::string> PulseInputEngine::start() {
  Server::Lock lock(*server_);
  if (stream_) return std::nullopt;
  if (!server_->ensure() || !server_->sync()) return std::string("the audio server is not reachable");
  Source source = currentSource();
  if (named_ && source.index == PA_INVALID_INDEX) return "no source named \"" + *named_ + "\"";
  if (source.index == PA_INVALID_INDEX) return std::string("no input device");
  const SourceEntry& entry = server_->sources().at(source.index);
  const server::SourceKind kind = kindOf(entry);
  // The server does not tell a default the user chose from one it fell back
  // on; only a source named to qelo-audio counts as chosen.
  if (auto why = server::notAMicrophone(source.name, kind, named_.has_value(), "name it to qelo-audio")) return why;

  RecordConfig config;
  config.name = "Qelo Ostrel microphone";
  config.source = source.name;
  config.rate = uint32_t(source.format.sampleRate);
  config.channels = source.format.channels;
  held_.clear();
  heldMoved_ = false;
  stream_ = std::make_unique<RecordStream>(
      *server_, config,
      [this](const float* samples, uint32_t frames, uint64_t hostTime, bool moved) {
        add(samples, frames, hostTime, moved);
      },
      [this] {
        // stream_ is still null while the RecordStream constructor runs, hence the check.
        if (stream_ && stream_->state() == RecordStream::State::ended) changed();
      });
  while (stream_->state() == RecordStream::State::connecting && server_->connected()) server_->wait();
  if (stream_->state() != RecordStream::State::ready) {
    stream_.reset();
    return std::string("the audio server refused the capture stream");
  }
  started_ = source;
  watchInput([this](Change change) {
    if (!stream_) return;
    // Changes that leave index, name and format equal to started_ are ignored.
    if (change == Change::lost || currentSource() != started_) changed();
  });
  return std::nullopt;
}

void PulseInputEngine::add(const float* samples, uint32_t frames, uint64_t hostTime, bool moved) {
  const uint32_t channels = started_.format.channels ? started_.format.channels : 1;
  const double nsPerFrame = 1e9 / started_.format.sampleRate;
  // Stamped anew (the stream's start, audio lost, or a clock that drifted):
  // the chunk so far ends where it is, and the next one says so.
  if (moved) {
    // Handed over before the flag is set, since handOver consumes heldMoved_ and would otherwise
    // mark the older chunk.
    handOver();
    heldMoved_ = true;
  }
  uint32_t bufferSize = tapBufferSize();
  // With no tap size given, a chunk is a tenth of a second: 4800 frames at 48000 Hz.
  if (!bufferSize) bufferSize = uint32_t(started_.format.sampleRate / 10);
  for (uint32_t done = 0; done < frames;) {
    // At 48000 Hz, a chunk that begins 480 frames into this buffer is stamped 10 ms after
    // hostTime.
    if (held_.empty()) heldTime_ = hostTime + uint64_t(std::llround(done * nsPerFrame));
    const size_t heldFrames = held_.size() / channels;
    // With 4800 frames wanted, 4600 held and 480 arriving, 200 complete the chunk and 280 begin
    // the next. If the tap size has dropped below what is held, n is 0 and the chunk goes out as
    // it is.
    const uint32_t n =
        std::min<uint32_t>(frames - done, uint32_t(bufferSize - std::min<size_t>(heldFrames, bufferSize)));
    held_.insert(held_.end(), samples + size_t(done) * channels, samples + size_t(done + n) * channels);
    done += n;
    if (held_.size() / channels >= bufferSize) handOver();
  }
}

void PulseInputEngine::handOver() {
  if (held_.empty()) return;
  auto block = tapBlock();
  auto samples = std::make_shared<const std::vector<float>>(std::move(held_));
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  held_.clear();
  const bool moved = std::exchange(heldMoved_, false);
  if (!block) return;
  deliver(std::move(block), samples, *samples, started_.format, AudioTime{heldTime_, true, moved});
}

void PulseInputEngine::endStream() {
  // The last chunk may be shorter than the tap's size.
  if (stream_) handOver();
  stream_.reset();
}

}  // namespace qelo::platform::pulse
