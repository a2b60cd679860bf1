// SPDX-License-Identifier: MIT
#include "audio/session/echo_canceller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/session/speex_echo_canceller.h"

namespace qelo::session {
namespace {

// Feeds an inner canceller its far-end reference a fixed number of samples late through a sliding
// history, while a delay of 0 gets the inner canceller back unwrapped.
class ReferenceDelay final : public EchoCanceller {
 public:
  // Starts as zeros, so the first `samples` reference samples are silence.
  ReferenceDelay(std::unique_ptr<EchoCanceller> inner, size_t samples)
      : inner_(std::move(inner)), history_(samples + kBlock, 0) {}

  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    if (near.size() != kBlock || far.size() != kBlock) return;
    // history_ holds the last `delay` samples of `them`, then this block.
    std::copy(far.begin(), far.end(), history_.end() - static_cast<std::ptrdiff_t>(kBlock));
    inner_->process(near, std::span<const int16_t>(history_.data(), kBlock));
    // std::copy may overlap here because it moves towards the front. With a delay of 100, elements
    // 160 to 259 move to 0 to 99, and the next block lands at 100.
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(kBlock), history_.end(), history_.begin());
  }

  // Only the reference is delayed, so near comes out no later than from inner_ alone.
  size_t latency() const override { return inner_->latency(); }

 private:
  std::unique_ptr<EchoCanceller> inner_;
  std::vector<int16_t> history_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeEchoCanceller() { return makeSpeexEchoCanceller(); }

std::unique_ptr<EchoCanceller> withReferenceDelay(std::unique_ptr<EchoCanceller> inner, size_t samples) {
  if (samples == 0) return inner;
  return std::make_unique<ReferenceDelay>(std::move(inner), samples);
}

}  // namespace qelo::session
