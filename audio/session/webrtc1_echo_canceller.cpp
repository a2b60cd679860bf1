// SPDX-License-Identifier: MIT
#include "audio/session/webrtc1_echo_canceller.h"

#include <modules/audio_processing/include/audio_processing.h>

#include <cstdint>

namespace qelo::session {
namespace {

// Removes the echo of the far signal from the near one with the WebRTC audio-processing module.
// The constructor leaves only mono echo cancellation on; process() then feeds far before near and
// overwrites near with the result. The module adapts from call to call, so one instance needs a
// stream's blocks in order.
constexpr int kSampleRate = 16000;

class Webrtc1EchoCanceller final : public EchoCanceller {
 public:
  Webrtc1EchoCanceller() : apm_(webrtc::AudioProcessingBuilder().Create()) {
    webrtc::AudioProcessing::Config config;
    config.pipeline.multi_channel_capture = false;
    config.pipeline.multi_channel_render = false;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    // The canceller's own high-pass would change `me` where there is no echo.
    config.echo_canceller.enforce_high_pass_filtering = false;
    config.high_pass_filter.enabled = false;
    config.noise_suppression.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    apm_->ApplyConfig(config);
    apm_->Initialize();
  }
  // The object owns the module through a raw pointer, so copying is deleted: a copy would free it
  // twice.
  ~Webrtc1EchoCanceller() override { delete apm_; }
  Webrtc1EchoCanceller(const Webrtc1EchoCanceller&) = delete;
  Webrtc1EchoCanceller& operator=(const Webrtc1EchoCanceller&) = delete;

  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    if (near.size() != kBlock || far.size() != kBlock) return;
    // The library works in 10 ms frames and takes the length from here, 16000 / 100 = 160 samples
    // through each pointer, which kBlock has to match.
    const webrtc::StreamConfig mono(kSampleRate, 1);
    // far is read-only, so the module's playback output lands here and is dropped.
    int16_t farOut[kBlock];
    apm_->ProcessReverseStream(far.data(), mono, mono, farOut);
    apm_->set_stream_delay_ms(0);
    apm_->ProcessStream(near.data(), mono, mono, near.data());
  }

  // Measured by bench/echo_bench (1.3): the output trails its input by two
  // of the canceller's 64-sample blocks.
  size_t latency() const override { return 128; }

 private:
  webrtc::AudioProcessing* apm_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeWebrtc1EchoCanceller() { return std::make_unique<Webrtc1EchoCanceller>(); }

}  // namespace qelo::session
