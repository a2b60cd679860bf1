// SPDX-License-Identifier: MIT
#include "audio/session/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "audio/base/log.h"

namespace qelo::session {

namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleType;

constexpr double kSampleRate = 16000.0;
// Room beyond the exact rate ratio, for what the converter held back before.
constexpr uint32_t kOutputHeadroom = 64;

class SoxrConverter final : public Converter {
 public:
  explicit SoxrConverter(soxr_t soxr) : soxr_(soxr) {}
  ~SoxrConverter() override { soxr_delete(soxr_); }
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  Result process(std::span<const float> input, std::span<int16_t> output) override {
    size_t written = 0;
    // No idone: soxr then takes the whole input even when the output is
    // short, rather than leaving part of a buffer that is never offered again.
    // A non-null input is never taken as the end of the stream, so the filter
    // history carries over to the next buffer.
    const soxr_error_t error =
        soxr_process(soxr_, input.data(), input.size(), nullptr, output.data(), output.size(), &written);
    Result result{.written = written, .error = std::nullopt};
    if (error) result.error = error;
    return result;
  }

  Result drain(std::span<int16_t> output) override {
    size_t written = 0;
    // A null input is the end of the stream: soxr then flushes its filter.
    const soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, output.data(), output.size(), &written);
    Result result{.written = written, .error = std::nullopt};
    if (error) result.error = error;
    return result;
  }

 private:
  soxr_t soxr_;
};

// Sample as float in -1 ... 1; memcpy because the platform's bytes carry no
// alignment promise.
template <typename T>
float sampleAt(const std::byte* p, size_t index) {
  T v;
  std::memcpy(&v, p + index * sizeof(T), sizeof(T));
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else {
    return static_cast<float>(v) * (1.0f / 2147483648.0f);
  }
}

// Fixed channel counts for the common layouts let the compiler unroll the
// inner loop; this runs for every frame on the delivery path.
template <typename T, size_t kChannels>
void mixInterleaved(const std::byte* p, size_t frames, float* out) {
  constexpr float gain = 1.0f / kChannels;
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (size_t c = 0; c < kChannels; ++c) sum += sampleAt<T>(p, i * kChannels + c);
    out[i] = sum * gain;
  }
}

template <typename T>
void mixDown(const PcmBuffer& buffer, float* out) {
  const size_t frames = buffer.frameLength;
  const size_t channels = buffer.format.channels;
  const float gain = 1.0f / static_cast<float>(channels);
  if (channels == 1) return mixInterleaved<T, 1>(buffer.planes[0].data(), frames, out);
  if (buffer.format.interleaved) {
    const std::byte* p = buffer.planes[0].data();
    if (channels == 2) return mixInterleaved<T, 2>(p, frames, out);
    for (size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += sampleAt<T>(p, i * channels + c);
      out[i] = sum * gain;
    }
    return;
  }
  for (size_t i = 0; i < frames; ++i) out[i] = sampleAt<T>(buffer.planes[0].data(), i);
  for (size_t c = 1; c < channels; ++c) {
    const std::byte* p = buffer.planes[c].data();
    for (size_t i = 0; i < frames; ++i) out[i] += sampleAt<T>(p, i);
  }
  for (size_t i = 0; i < frames; ++i) out[i] *= gain;
}

bool convertible(const AudioFormat& f) { return f.channels > 0 && std::isfinite(f.sampleRate) && f.sampleRate > 0; }

}  // namespace

std::unique_ptr<Converter> makeSoxrConverter(double inputRate) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(inputRate, kSampleRate, 1, &error, &io, &quality, &runtime);
  if (error || !soxr) {
    if (soxr) soxr_delete(soxr);
    return nullptr;
  }
  return std::make_unique<SoxrConverter>(soxr);
}

Resampler::Resampler(ConverterFactory factory) : factory_(std::move(factory)) {}

std::vector<int16_t> Resampler::endStream() {
  std::vector<int16_t> tail;
  if (converter_) {
    // What a converter holds back is a filter's length, a few hundred
    // samples; the bound only guards against one that never says it is done.
    int16_t chunk[256];
    for (int round = 0; round < 64; ++round) {
      const Converter::Result result = converter_->drain(chunk);
      if (result.error) base::log("convert: " + *result.error);
      const size_t n = std::min(result.written, std::size(chunk));
      tail.insert(tail.end(), chunk, chunk + n);
      if (n == 0 || result.error) break;
    }
  }
  converter_.reset();
  taken_ = given_ = 0;
  return tail;
}

std::vector<int16_t> Resampler::convert(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format;
  startedStream_ = false;
  if (!converter_ || source_ != format) {
    std::vector<int16_t> tail = endStream();
    tail_.insert(tail_.end(), tail.begin(), tail.end());
    // Recorded before creating, so a format that cannot be converted is
    // retried with the next buffer rather than skipped for good.
    source_ = format;
    if (convertible(format)) converter_ = factory_(format.sampleRate);
    if (!converter_) return {};
    startedStream_ = true;
  }
  if (buffer.frameLength == 0) return {};

  const double room = std::floor(static_cast<double>(buffer.frameLength) * kSampleRate / format.sampleRate);
  const auto capacity =
      static_cast<size_t>(std::min(room, static_cast<double>(UINT32_MAX - kOutputHeadroom))) + kOutputHeadroom;

  mono_.resize(buffer.frameLength);
  switch (format.sampleType) {
    case SampleType::float32:
      mixDown<float>(buffer, mono_.data());
      break;
    case SampleType::int16:
      mixDown<int16_t>(buffer, mono_.data());
      break;
    case SampleType::int32:
      mixDown<int32_t>(buffer, mono_.data());
      break;
  }

  std::vector<int16_t> out(capacity);
  // The converter keeps input and output in step over the whole stream:
  // output sample n stands for the instant of input frame n x rate / 16000.
  lastLag_ = static_cast<double>(taken_) * kSampleRate / format.sampleRate - static_cast<double>(given_);
  const Converter::Result result = converter_->process(mono_, out);
  out.resize(std::min(result.written, capacity));
  taken_ += buffer.frameLength;
  given_ += out.size();
  if (result.error) {
    base::log("convert: " + *result.error);
    // Its state is unknown now; the next buffer gets a fresh converter
    // instead of the same error again.
    converter_.reset();
    taken_ = given_ = 0;
  }
  return out;
}

}  // namespace qelo::session
