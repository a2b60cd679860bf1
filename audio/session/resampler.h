// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::session {

// The rate converter behind a Resampler: a mono float stream at one input
// rate in, 16 kHz mono int16 out, history kept from call to call. An interface
// only so that tests can stand in for the library and make it fail.
class Converter {
 public:
  struct Result {
    size_t written = 0;                // samples written to the output
    std::optional<std::string> error;  // the converter's own description
  };

  virtual ~Converter() = default;
  // Takes all of input; writes at most output.size() samples. What does not
  // fit yet stays inside the converter for the next call.
  virtual Result process(std::span<const float> input, std::span<int16_t> output) = 0;
  // Ends the stream: writes at most output.size() of the samples the
  // converter still holds back; 0 once none are left. No input follows.
  virtual Result drain(std::span<int16_t> output) = 0;
};

// Absent when no converter can be made for that rate.
using ConverterFactory = std::function<std::unique_ptr<Converter>(double inputRate)>;

// The library converter: high quality, linear phase, no dither (so the same
// input always gives the same samples), clipping at full scale.
std::unique_ptr<Converter> makeSoxrConverter(double inputRate);

// Turns the buffers of one source, in whatever format it delivers at the
// moment, into 16 kHz mono int16 samples as one continuous stream. All input
// channels are averaged into one (gain 1/channels) before conversion: a
// signal present on every channel keeps its level and full-scale input cannot
// clip, at the price of a signal on one channel of N coming out 1/N as loud
// (-6 dB for stereo). Used by one thread at a time; it has no lock.
class Resampler {
 public:
  explicit Resampler(ConverterFactory factory = makeSoxrConverter);

  // Possibly empty; empty also when no converter could be made for the
  // buffer's format (the next buffer tries again). A buffer in a new format
  // replaces the converter, and a converter that reported an error is
  // replaced by the next buffer: either way a new stream begins (see
  // startedStream), and what the old converter still held is kept for
  // takeTail().
  std::vector<int16_t> convert(const platform::PcmBuffer& buffer);
  // Whether the last convert() began a new stream with a new converter: its
  // samples then start where its buffer was captured and follow nothing.
  bool startedStream() const { return startedStream_; }
  // The samples the replaced converter still held back, which end the
  // previous stream; empty after the first call.
  std::vector<int16_t> takeTail() { return std::exchange(tail_, {}); }
  // Ends the current stream (the source stopped or restarts): returns what
  // the converter still held back and lets it go; the next buffer begins a
  // new stream. Only while no buffer is being converted.
  std::vector<int16_t> endStream();
  // Whether a stream is open: a converter that may hold samples back.
  bool inStream() const { return converter_ != nullptr; }
  // How far the samples of the last convert() reach back before the first
  // frame of its buffer, in 16 kHz samples: the output the converter still
  // owed for earlier input when that buffer went in. The converter holds back
  // more when fed small buffers, so two sources delivering in different
  // buffer sizes line up only once this is taken off their positions.
  double lastLag() const { return lastLag_; }

 private:
  ConverterFactory factory_;
  std::unique_ptr<Converter> converter_;
  std::optional<platform::AudioFormat> source_;
  std::vector<float> mono_;  // kept between calls so the delivery path allocates only its result
  // Frames taken in and samples given out by the current converter.
  uint64_t taken_ = 0;
  uint64_t given_ = 0;
  double lastLag_ = 0;
  bool startedStream_ = false;
  std::vector<int16_t> tail_;
};

}  // namespace qelo::session
