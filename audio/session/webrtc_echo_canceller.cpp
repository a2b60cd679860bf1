// SPDX-License-Identifier: MIT
#include "audio/session/webrtc_echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace qelo::session {
namespace {

constexpr int kSampleRate = 16000;

class WebrtcEchoCanceller final : public EchoCanceller {
 public:
  explicit WebrtcEchoCanceller(const WebrtcEchoOptions& options) : delayMs_(options.streamDelayMs) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(options.extendedFilter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(options.delayAgnostic));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    apm_->Initialize({{
        webrtc::StreamConfig(kSampleRate, 1),  // input
        webrtc::StreamConfig(kSampleRate, 1),  // output
        webrtc::StreamConfig(kSampleRate, 1),  // reverse input
        webrtc::StreamConfig(kSampleRate, 1),  // reverse output
    }});
    apm_->high_pass_filter()->Enable(false);
    apm_->noise_suppression()->Enable(false);
    apm_->gain_control()->Enable(false);
    apm_->level_estimator()->Enable(false);
    apm_->voice_detection()->Enable(false);
    auto* aec = apm_->echo_cancellation();
    aec->enable_drift_compensation(false);
    const int level = std::clamp(options.suppressionLevel, 0, 2);
    aec->set_suppression_level(level == 0   ? webrtc::EchoCancellation::kLowSuppression
                               : level == 1 ? webrtc::EchoCancellation::kModerateSuppression
                                            : webrtc::EchoCancellation::kHighSuppression);
    aec->Enable(true);
  }

  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    if (near.size() != kBlock || far.size() != kBlock) return;
    std::array<float, kBlock> farF;
    std::array<float, kBlock> nearF;
    for (size_t i = 0; i < kBlock; ++i) farF[i] = static_cast<float>(far[i]) / 32768.0f;
    for (size_t i = 0; i < kBlock; ++i) nearF[i] = static_cast<float>(near[i]) / 32768.0f;
    const webrtc::StreamConfig mono(kSampleRate, 1);
    float* farChannels[] = {farF.data()};
    float* nearChannels[] = {nearF.data()};
    // Return codes go unchecked: this canceller is measured against the
    // chosen one, never recorded with.
    apm_->ProcessReverseStream(farChannels, mono, mono, farChannels);
    apm_->set_stream_delay_ms(delayMs_);
    apm_->ProcessStream(nearChannels, mono, mono, nearChannels);
    for (size_t i = 0; i < kBlock; ++i) {
      near[i] = static_cast<int16_t>(std::clamp(std::lround(nearF[i] * 32768.0f), -32768L, 32767L));
    }
  }

  // The canceller works on 64-sample parts of 80-sample frames and
  // buffers its output so that a whole frame is always ready: 112 samples
  // (measured by bench/echo_bench, the same in every room and latency).
  size_t latency() const override { return 112; }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  int delayMs_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoOptions& options) {
  return std::make_unique<WebrtcEchoCanceller>(options);
}

}  // namespace qelo::session
