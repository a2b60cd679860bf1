// SPDX-License-Identifier: MIT
#include "audio/session/speex_echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qelo::session {
namespace {

constexpr int kSampleRate = 16000;

class SpeexEchoCanceller final : public EchoCanceller {
 public:
  explicit SpeexEchoCanceller(const SpeexEchoOptions& options)
      : echo_(speex_echo_state_init(static_cast<int>(kBlock), std::max(1, options.tailMs) * kSampleRate / 1000)) {
    int rate = kSampleRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    if (options.residualSuppression) {
      preprocess_ = speex_preprocess_state_init(static_cast<int>(kBlock), kSampleRate);
      // The residual echo suppressor is part of the noise reducer's gain:
      // it runs only with denoising on. A noise floor of 0 dB keeps the
      // user's background nearly as it is (within 0.5 dB in bench/echo), so
      // the gain takes out echo, not noise.
      int on = 1;
      int off = 0;
      int noiseFloorDb = 0;
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseFloorDb);
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &off);
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
      int suppress = options.echoSuppressDb;
      int suppressActive = options.echoSuppressActiveDb;
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &suppressActive);
      speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    }
  }
  ~SpeexEchoCanceller() override {
    if (preprocess_ != nullptr) speex_preprocess_state_destroy(preprocess_);
    speex_echo_state_destroy(echo_);
  }
  SpeexEchoCanceller(const SpeexEchoCanceller&) = delete;
  SpeexEchoCanceller& operator=(const SpeexEchoCanceller&) = delete;

  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    if (near.size() != kBlock || far.size() != kBlock) return;
    std::array<int16_t, kBlock> cleaned;
    speex_echo_cancellation(echo_, near.data(), far.data(), cleaned.data());
    // The preprocessor overlaps each block with the one before: its output
    // is the previous block, finished.
    if (preprocess_ != nullptr) speex_preprocess_run(preprocess_, cleaned.data());
    std::copy(cleaned.begin(), cleaned.end(), near.begin());
  }

  size_t latency() const override { return preprocess_ != nullptr ? kBlock : 0; }

 private:
  SpeexEchoState* echo_;
  SpeexPreprocessState* preprocess_ = nullptr;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeSpeexEchoCanceller(const SpeexEchoOptions& options) {
  return std::make_unique<SpeexEchoCanceller>(options);
}

}  // namespace qelo::session
