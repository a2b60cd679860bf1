// SPDX-License-Identifier: MIT
#include "audio/session/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "audio/tests/support/capture.h"

using qelo::platform::AudioFormat;
using qelo::platform::PcmBuffer;
using qelo::platform::SampleType;
using qelo::session::Converter;
using qelo::session::makeSoxrConverter;
using qelo::session::Resampler;
using qelo::testing::captureFd;

namespace {

using Samples = std::vector<int16_t>;

// A PcmBuffer together with the memory it views.
struct OwnedBuffer {
  std::vector<std::vector<std::byte>> planes;
  PcmBuffer view;
};

// channels[c][i] in -1 ... 1, encoded in the format's sample type and layout.
OwnedBuffer makeBuffer(const AudioFormat& format, const std::vector<std::vector<double>>& channels) {
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  const size_t bytes = format.bytesPerSample();
  OwnedBuffer b;
  b.planes.assign(format.planeCount(), std::vector<std::byte>(frames * format.bytesPerFrame()));
  for (size_t c = 0; c < channels.size(); ++c) {
    for (size_t i = 0; i < frames; ++i) {
      const double x = channels[c][i];
      std::byte* dst = format.interleaved ? &b.planes[0][(i * format.channels + c) * bytes] : &b.planes[c][i * bytes];
      if (format.sampleType == SampleType::float32) {
        const auto v = static_cast<float>(x);
        std::memcpy(dst, &v, sizeof v);
      } else if (format.sampleType == SampleType::int16) {
        const auto v = static_cast<int16_t>(std::lround(x * 32767.0));
        std::memcpy(dst, &v, sizeof v);
      } else {
        const auto v = static_cast<int32_t>(std::llround(x * 2147483647.0));
        std::memcpy(dst, &v, sizeof v);
      }
    }
  }
  b.view.format = format;
  b.view.frameLength = static_cast<uint32_t>(frames);
  for (const auto& p : b.planes) b.view.planes.emplace_back(p);
  return b;
}

double tone(double amplitude, double rate, int64_t index) {
  return amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(index) / rate);
}

// Per-channel amplitudes of a 1 kHz tone.
std::vector<std::vector<double>> toneFrames(const std::vector<double>& amplitudes, double rate, int64_t first,
                                            size_t frames) {
  std::vector<std::vector<double>> channels;
  for (double a : amplitudes) {
    std::vector<double> ch(frames);
    for (size_t i = 0; i < frames; ++i) ch[i] = tone(a, rate, first + static_cast<int64_t>(i));
    channels.push_back(std::move(ch));
  }
  return channels;
}

// Converts `seconds` of the tone in buffers of 10 ms, as a source would deliver it.
Samples convertTone(Resampler& r, const AudioFormat& format, const std::vector<double>& amplitudes, double seconds) {
  const auto perBuffer = static_cast<size_t>(format.sampleRate / 100);
  const auto total = static_cast<int64_t>(format.sampleRate * seconds);
  Samples out;
  for (int64_t at = 0; at < total; at += static_cast<int64_t>(perBuffer)) {
    const auto b = makeBuffer(format, toneFrames(amplitudes, format.sampleRate, at, perBuffer));
    const Samples part = r.convert(b.view);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct ToneFit {
  double amplitude;  // in int16 units
  double thdnDb;     // residual power over tone power
};

// Least-squares fit of DC + a 1 kHz sine and cosine over window; at 16 kHz
// a period is 16 samples, and over whole periods the three basis signals are
// orthogonal, so the fit is three projections.
ToneFit fitTone(const Samples& s, size_t start, size_t length) {
  EXPECT_EQ(length % 16, 0u);
  EXPECT_GE(s.size(), start + length);
  if (s.size() < start + length) return {0, 0};
  double dc = 0, sc = 0, cc = 0;
  for (size_t i = 0; i < length; ++i) {
    const double w = 2 * std::numbers::pi * static_cast<double>(i) / 16.0;
    const double x = s[start + i];
    dc += x;
    sc += x * std::sin(w);
    cc += x * std::cos(w);
  }
  const auto n = static_cast<double>(length);
  dc /= n;
  sc *= 2 / n;
  cc *= 2 / n;
  double residual = 0, signal = 0;
  for (size_t i = 0; i < length; ++i) {
    const double w = 2 * std::numbers::pi * static_cast<double>(i) / 16.0;
    const double fit = dc + sc * std::sin(w) + cc * std::cos(w);
    const double e = s[start + i] - fit;
    residual += e * e;
    signal += (fit - dc) * (fit - dc);
  }
  return {std::hypot(sc, cc), 10 * std::log10(residual / signal)};
}

// The converter's first ~20 ms are its filter filling up; measure after that.
constexpr size_t kSteadyStart = 1600;
constexpr size_t kWindow = 8000;

struct ToneCase {
  std::string name;
  AudioFormat format;
  std::vector<double> amplitudes;  // per input channel
  double expectedAmplitude;        // of the output, full scale = 1
};
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class ResamplerTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ResamplerTone, OneKilohertzComesOutCleanAtTheMixedLevel) {
  const ToneCase& c = GetParam();
  Resampler r;
  const Samples out = convertTone(r, c.format, c.amplitudes, 1.0);
  // The converter may hold some output back, never more than it produced.
  EXPECT_GT(out.size(), 15000u);
  EXPECT_LE(out.size(), 16000u);
  const ToneFit fit = fitTone(out, kSteadyStart, kWindow);
  EXPECT_LT(fit.thdnDb, -80.0);
  EXPECT_NEAR(fit.amplitude, c.expectedAmplitude * 32768, c.expectedAmplitude * 32768 * 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ResamplerTone,
    ::testing::Values(ToneCase{"Stereo48kFloatInterleaved", {48000, 2, SampleType::float32, true}, {0.5, 0.5}, 0.5},
                      ToneCase{"Mono44k1Float", {44100, 1, SampleType::float32, true}, {0.5}, 0.5},
                      ToneCase{"Stereo48kInt16Planar", {48000, 2, SampleType::int16, false}, {0.5, 0.5}, 0.5},
                      ToneCase{"Stereo44k1Int32Interleaved", {44100, 2, SampleType::int32, true}, {0.5, 0.5}, 0.5},
                      ToneCase{"Mono16kInt16", {16000, 1, SampleType::int16, true}, {0.5}, 0.5},
                      // Averaging keeps a one-sided signal, at half its level.
                      ToneCase{"LeftSilentRightTone", {48000, 2, SampleType::float32, true}, {0.0, 0.5}, 0.25},
                      ToneCase{"LeftSilentRightTonePlanar", {48000, 2, SampleType::float32, false}, {0.0, 0.5}, 0.25}),
    [](const auto& info) { return info.param.name; });

TEST(ResamplerStream, TwoBuffersContinueAsOneStream) {
  const AudioFormat format{48000, 2, SampleType::float32, true};
  const auto whole = makeBuffer(format, toneFrames({0.5, 0.5}, 48000, 0, 9600));
  const auto first = makeBuffer(format, toneFrames({0.5, 0.5}, 48000, 0, 4800));
  const auto second = makeBuffer(format, toneFrames({0.5, 0.5}, 48000, 4800, 4800));

  Resampler once;
  const Samples reference = once.convert(whole.view);
  Resampler split;
  Samples joined = split.convert(first.view);
  const size_t seam = joined.size();
  const Samples rest = split.convert(second.view);
  joined.insert(joined.end(), rest.begin(), rest.end());

  // The seam must lie well inside the compared stretch.
  ASSERT_GT(seam, 0u);
  const size_t common = std::min(reference.size(), joined.size());
  ASSERT_GT(common, seam + 1000);
  for (size_t i = 0; i < common; ++i) ASSERT_NEAR(joined[i], reference[i], 1) << "sample " << i << ", seam " << seam;
}

// A source's buffers placed at their first frame's instant less lastLag():
// a click lands at its own instant whatever the buffer size, although the
// converter holds back more output the smaller the buffers are.
TEST(ResamplerStream, LastLagPlacesOutputAtTheInstantItWasCaptured) {
  struct Case {
    double rate;
    size_t frames;
  };
  for (const Case c : {Case{48000, 256}, Case{48000, 1024}, Case{48000, 4800}, Case{44100, 441}, Case{16000, 160}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rate)) + " Hz in buffers of " + std::to_string(c.frames));
    const AudioFormat format{c.rate, 1, SampleType::float32, true};
    const auto clickFrame = static_cast<size_t>(c.rate * 0.5);  // 0.5 s in: sample 8000 at 16 kHz
    Resampler r;
    std::vector<int16_t> timeline(16000, 0);
    bool heldBack = false;
    for (size_t first = 0; first < static_cast<size_t>(c.rate); first += c.frames) {
      std::vector<double> x(c.frames, 0.0);
      if (clickFrame >= first && clickFrame < first + c.frames) x[clickFrame - first] = 0.9;
      const Samples out = r.convert(makeBuffer(format, {x}).view);
      heldBack = heldBack || r.lastLag() > 100;
      const auto at = std::llround(static_cast<double>(first) * 16000.0 / c.rate - r.lastLag());
      for (size_t i = 0; i < out.size(); ++i) {
        const auto p = at + static_cast<int64_t>(i);
        if (p >= 0 && p < 16000) timeline[static_cast<size_t>(p)] = out[i];
      }
    }
    size_t peak = 0;
    for (size_t i = 0; i < timeline.size(); ++i) {
      if (std::abs(timeline[i]) > std::abs(timeline[peak])) peak = i;
    }
    EXPECT_NEAR(static_cast<double>(peak), 8000.0, 1.0);
    // Small buffers make the converter owe a lot: the case that matters.
    if (c.frames == 256) {
      EXPECT_TRUE(heldBack);
    }
  }
}

// Stands in for the library converter: records what it is given and answers
// as scripted.
struct FakeLog {
  int created = 0;
  std::vector<double> rates;
  std::vector<std::vector<float>> inputs;
  std::vector<size_t> room;
};

class FakeConverter final : public Converter {
 public:
  // error: the description to report, or null for none.
  FakeConverter(FakeLog& log, Samples writes, const char* error = nullptr)
      : log_(log), writes_(std::move(writes)), error_(error) {}
  Result process(std::span<const float> input, std::span<int16_t> output) override {
    log_.inputs.emplace_back(input.begin(), input.end());
    log_.room.push_back(output.size());
    Result result;
    result.written = std::min(writes_.size(), output.size());
    std::copy_n(writes_.begin(), result.written, output.begin());
    if (error_) result.error = error_;
    return result;
  }
  Result drain(std::span<int16_t>) override { return {}; }

 private:
  FakeLog& log_;
  Samples writes_;
  const char* error_;
};

TEST(ResamplerConverter, ReplacedExactlyWhenTheFormatChanges) {
  FakeLog log;
  Resampler r([&](double rate) -> std::unique_ptr<Converter> {
    ++log.created;
    log.rates.push_back(rate);
    return std::make_unique<FakeConverter>(log, Samples{1});
  });
  const AudioFormat stereo48{48000, 2, SampleType::float32, true};
  const AudioFormat mono44{44100, 1, SampleType::float32, true};
  const AudioFormat mono16{16000, 1, SampleType::int16, true};
  const struct {
    AudioFormat format;
    size_t frames;
    int created;   // converters made so far
    size_t calls;  // conversions so far
  } steps[] = {
      {stereo48, 480, 1, 1}, {stereo48, 480, 1, 2},  // same format: same converter, history kept
      {mono44, 441, 2, 3},   {mono44, 0, 2, 3},      // empty: no conversion
      {stereo48, 0, 3, 3},                           // empty in a new format still replaces it
      {stereo48, 480, 3, 4}, {mono16, 160, 4, 5},    // already the target format: still converted
  };
  for (const auto& s : steps) {
    const auto b =
        makeBuffer(s.format, std::vector<std::vector<double>>(s.format.channels, std::vector<double>(s.frames)));
    const Samples out = r.convert(b.view);
    EXPECT_EQ(out, s.frames ? Samples{1} : Samples{}) << s.format.sampleRate << " Hz, " << s.frames << " frames";
    EXPECT_EQ(log.created, s.created);
    EXPECT_EQ(log.inputs.size(), s.calls);
  }
  EXPECT_EQ(log.rates, (std::vector<double>{48000, 44100, 48000, 16000}));
}

TEST(ResamplerConverter, MixesAllChannelsIntoOneAtTheirAverage) {
  const struct {
    AudioFormat format;
    std::vector<double> perChannel;  // constant value of each channel
    float mono;
  } table[] = {
      {{48000, 2, SampleType::float32, true}, {0.5, 0.25}, 0.375f},
      {{48000, 2, SampleType::float32, false}, {1.0, -1.0}, 0.0f},
      {{48000, 2, SampleType::float32, true}, {1.0, 1.0}, 1.0f},  // full scale stays full scale
      {{44100, 4, SampleType::int16, true}, {0.5, 0.5, -0.5, 0.0}, 0.125f},
      {{44100, 3, SampleType::int32, false}, {0.75, 0.0, 0.0}, 0.25f},
      {{16000, 1, SampleType::int16, true}, {-1.0}, -1.0f},
  };
  for (const auto& row : table) {
    FakeLog log;
    Resampler r([&](double) { return std::make_unique<FakeConverter>(log, Samples{}); });
    std::vector<std::vector<double>> channels;
    for (double v : row.perChannel) channels.emplace_back(5, v);
    const auto b = makeBuffer(row.format, channels);
    r.convert(b.view);
    ASSERT_EQ(log.inputs.size(), 1u);
    ASSERT_EQ(log.inputs[0].size(), 5u);
    for (float x : log.inputs[0]) EXPECT_NEAR(x, row.mono, 1e-4) << row.format.channels << " channels";
  }
}

TEST(ResamplerConverter, OutputRoomIsTheRateRatioPlusSixtyFour) {
  const struct {
    double rate;
    uint32_t frames;
    size_t room;
  } table[] = {{48000, 480, 224}, {44100, 441, 224}, {44100, 1000, 426}, {8000, 80, 224}, {16000, 1, 65}};
  for (const auto& row : table) {
    FakeLog log;
    Resampler r([&](double) { return std::make_unique<FakeConverter>(log, Samples{}); });
    const auto b = makeBuffer({row.rate, 1, SampleType::float32, true}, {std::vector<double>(row.frames)});
    r.convert(b.view);
    ASSERT_EQ(log.room.size(), 1u);
    EXPECT_EQ(log.room[0], row.room) << row.frames << " frames at " << row.rate;
  }
}

TEST(ResamplerFailures, ConverterErrorIsLoggedOnceAndKeepsWhatWasWrittenThenTheNextBufferGetsAFreshOne) {
  FakeLog log;
  Resampler r([&](double) {
    ++log.created;
    return std::make_unique<FakeConverter>(log, Samples{1, -2, 3, -4, 5},
                                           log.created == 1 ? "ratio out of range" : nullptr);
  });
  const auto b = makeBuffer({48000, 1, SampleType::float32, true}, {std::vector<double>(480)});
  Samples out;
  std::string err = captureFd(2, [&] { out = r.convert(b.view); });
  EXPECT_EQ(out, (Samples{1, -2, 3, -4, 5}));
  EXPECT_EQ(err, "qelo-audio: convert: ratio out of range\n");
  // Not the broken one again: a new converter, and a new stream.
  err = captureFd(2, [&] { out = r.convert(b.view); });
  EXPECT_EQ(out, (Samples{1, -2, 3, -4, 5}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(log.created, 2);
  EXPECT_TRUE(r.startedStream());
  r.convert(b.view);
  EXPECT_EQ(log.created, 2);
  EXPECT_FALSE(r.startedStream());
}

// What the converter held back belongs to the stream it ends: handed out when
// a new format replaces the converter, or when the stream is ended. With it
// the old stream is as long as its input, to the sample.
TEST(ResamplerStream, AReplacedOrEndedConverterHandsOverWhatItHeldBack) {
  const AudioFormat stereo48{48000, 2, SampleType::float32, true};
  const AudioFormat mono44{44100, 1, SampleType::float32, true};
  for (bool byFormat : {true, false}) {
    SCOPED_TRACE(byFormat ? "format change" : "end of stream");
    Resampler r;
    size_t produced = 0;
    for (size_t first = 0; first < 4800; first += 480) {
      produced += r.convert(makeBuffer(stereo48, toneFrames({0.5, 0.5}, 48000, first, 480)).view).size();
      EXPECT_EQ(r.startedStream(), first == 0);
    }
    ASSERT_LT(produced, 1600u - 20);  // the converter holds some back
    const Samples tail =
        byFormat ? (r.convert(makeBuffer(mono44, toneFrames({0.5}, 44100, 0, 441)).view), r.takeTail()) : r.endStream();
    EXPECT_EQ(produced + tail.size(), 1600u);
    // Still the tone (0.5 of full scale), not filter silence.
    int peak = 0;
    for (int16_t v : tail) peak = std::max(peak, std::abs(int(v)));
    EXPECT_GT(peak, 12000);
    if (byFormat) {
      EXPECT_TRUE(r.startedStream());
      EXPECT_EQ(r.lastLag(), 0.0);
      EXPECT_TRUE(r.takeTail().empty());  // handed out once
    } else {
      EXPECT_TRUE(r.endStream().empty());
      r.convert(makeBuffer(stereo48, toneFrames({0.5, 0.5}, 48000, 0, 480)).view);
      EXPECT_TRUE(r.startedStream());
    }
  }
}

TEST(ResamplerFailures, FailedCreationYieldsNothingSilentlyAndIsRetried) {
  int attempts = 0;
  Resampler r(
      [&](double rate) -> std::unique_ptr<Converter> { return ++attempts == 1 ? nullptr : makeSoxrConverter(rate); });
  const AudioFormat format{48000, 2, SampleType::float32, true};
  const auto b = makeBuffer(format, toneFrames({0.5, 0.5}, 48000, 0, 4800));
  Samples first, second, noRate, noChannels;
  const std::string err = captureFd(2, [&] {
    first = r.convert(b.view);
    second = r.convert(b.view);
    // No rate, no channels: nothing can convert these; no crash, no output.
    noRate = r.convert(makeBuffer({0, 1, SampleType::float32, true}, {std::vector<double>(10)}).view);
    noChannels = r.convert(makeBuffer({48000, 0, SampleType::float32, true}, {}).view);
  });
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(attempts, 2);
  EXPECT_GT(second.size(), 1000u);
  EXPECT_TRUE(noRate.empty());
  EXPECT_TRUE(noChannels.empty());
  EXPECT_EQ(err, "");
}

TEST(ResamplerFailures, LibraryRefusesAnImpossibleRate) {
  EXPECT_EQ(makeSoxrConverter(0.0), nullptr);
  EXPECT_NE(makeSoxrConverter(48000.0), nullptr);
}

}  // namespace
