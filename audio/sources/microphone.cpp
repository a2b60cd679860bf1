// SPDX-License-Identifier: MIT
#include "audio/sources/microphone.h"

#include "audio/base/host_time.h"
#include "audio/base/log.h"
#include "audio/dispatch/timer.h"
#include "audio/settings/settings.h"

namespace qelo::sources {

using namespace platform;

namespace {
// Restarts in a row without a buffer in between before the input counts as failed.
constexpr int kMaxRestartsWithoutAudio = 3;
// When the device in use goes away, the session manager takes a moment to make
// the next source the default: a restart that cannot start on what it finds
// looks again this often, for this long, before the input counts as lost.
constexpr double kLookAgainSeconds = 0.1;
constexpr int kLooksForANewDefault = 30;

bool hasInput(const AudioFormat& format) { return format.sampleRate > 0 && format.channels > 0; }
}  // namespace

Microphone::Microphone(Sink sink) : engine_(current().makeInputEngine()), sink_(std::move(sink)) {}

bool Microphone::start() {
  if (!engine_) return false;
  auto why = begin();
  if (why) base::log("microphone: " + *why);
  return !why;
}

std::optional<std::string> Microphone::begin() {
  const AudioFormat format = engine_->inputFormat();
  if (!hasInput(format)) return "no input device (no default source, or no audio server)";

  const auto bufferSize = static_cast<uint32_t>(format.sampleRate / 10);  // 0.1 s
  // The tap holds the sink, not the microphone: a restart never races with it.
  heard_ = std::make_shared<std::atomic<bool>>(false);
  engine_->installTap(bufferSize, format,
                      [sink = sink_, heard = heard_](const PcmBuffer& buffer, const AudioTime& time) {
                        heard->store(true, std::memory_order_relaxed);
                        uint64_t host = time.hostTimeValid ? time.hostTime : current().clock().now();
                        sink(buffer, base::hostSeconds(host), time.timelineMoved);
                      });
  if (auto error = engine_->start()) {
    engine_->removeTap();
    return error;
  }

  std::weak_ptr<Microphone> weakSelf = weak_from_this();
  std::weak_ptr<InputEngine> weakEngine = engine_;
  observer_ = current().addConfigurationChangeObserver(engine_, [weakSelf, weakEngine] {
    settings::control->async([weakSelf, weakEngine] {
      auto self = weakSelf.lock();
      auto engine = weakEngine.lock();
      if (self && engine) self->restart(engine);
    });
  });
  return std::nullopt;
}

void Microphone::restart(const std::shared_ptr<InputEngine>& changed) {
  if (engine_ != changed) return;  // a newer engine has replaced it
  if (observer_ == 0) return;      // stopped in the meantime
  restartsWithoutAudio_ = heard_->load(std::memory_order_relaxed) ? 0 : restartsWithoutAudio_ + 1;
  if (restartsWithoutAudio_ > kMaxRestartsWithoutAudio) {
    base::log("microphone: the input failed " + std::to_string(restartsWithoutAudio_) +
              " times without audio, giving up");
    teardown();
    if (onFailure) onFailure();
    return;
  }
  base::log("microphone: input configuration changed, restarting");
  teardown();
  if (onRestart) onRestart();
  engine_ = current().makeInputEngine();
  startWithin(kLooksForANewDefault);
}

void Microphone::startWithin(int looksLeft) {
  // Meanwhile the default may be none, or for a moment a sink's monitor or
  // a dummy that stands in until the next microphone is there (seen on
  // every re-plug): only the last look's failure counts.
  if (!engine_) {
    if (onFailure) onFailure();
    return;
  }
  auto why = begin();
  if (!why) return;
  if (looksLeft > 0) {
    std::weak_ptr<Microphone> weakSelf = weak_from_this();
    dispatch::after(current().clock(), *settings::control, kLookAgainSeconds,
                    [weakSelf, generation = generation_, looksLeft] {
                      auto self = weakSelf.lock();
                      if (self && self->generation_ == generation) self->startWithin(looksLeft - 1);
                    });
    return;
  }
  base::log("microphone: " + *why);
  if (onFailure) onFailure();
}

void Microphone::stop() {
  ++generation_;  // a restart still looking for a new default gives up
  teardown();
}

void Microphone::teardown() {
  if (observer_ != 0) current().removeConfigurationChangeObserver(observer_);
  observer_ = 0;
  if (engine_) {
    // Stopped first: what the input still holds reaches the sink.
    engine_->stop();
    engine_->removeTap();
  }
}

}  // namespace qelo::sources
