// SPDX-License-Identifier: MIT
// Eight hours of a session on the sim platform, driven by the manual clock:
// the microphone's device runs 300 ppm fast or slow against the host clock
// (its time stamps are host times, so they drift against its sample count),
// and every half hour it restarts, every other time in another format; the
// tap runs on the host clock throughout. The converter is a stand-in that is
// exact and cheap but, like the library, holds back a varying part of its
// output, so that hours of audio pass in seconds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "audio/settings/settings.h"
#include "audio/platform/sim/sim_platform.h"
#include "audio/session/session.h"
#include "audio/tests/sim_fixture.h"

namespace qelo {
namespace {

using platform::AudioFormat;
using platform::SampleType;

// Output sample n is the input sample of largest magnitude among the frames
// captured within its time, [n, n+1) x r/16000: silence stays exact zeros,
// and a one-frame click lands on exactly one output sample, the one whose
// time holds it (frame k: floor(k x 16000 / r)), whether the rate is above or
// below 16 kHz. Only the frames that are not silent are kept.
class SpanPeakConverter final : public session::Converter {
 public:
  explicit SpanPeakConverter(double rate) : rate_(static_cast<int64_t>(rate)) {}

  Result process(std::span<const float> input, std::span<int16_t> output) override {
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] != 0) marks_.push_back({(consumed_ + int64_t(i)) * 16000 / rate_, input[i]});
    }
    consumed_ += static_cast<int64_t>(input.size());
    hold_ = (hold_ * 37 + 11) % 90;  // held back: varies from call to call, as the library's does
    return emit(output, hold_);
  }
  Result drain(std::span<int16_t> output) override { return emit(output, 0); }

 private:
  struct Mark {
    int64_t output;
    float value;
  };

  Result emit(std::span<int16_t> output, int64_t hold) {
    const int64_t complete = consumed_ * 16000 / rate_;  // outputs whose frames are all in
    const int64_t n = std::clamp<int64_t>(complete - hold - produced_, 0, int64_t(output.size()));
    std::fill_n(output.begin(), n, int16_t{0});
    std::vector<Mark> later;
    for (const Mark& m : marks_) {
      if (m.output >= produced_ + n) {
        later.push_back(m);
        continue;
      }
      int16_t& out = output[size_t(m.output - produced_)];
      const auto v = static_cast<int16_t>(std::lround(m.value * 32767));
      if (std::abs(int{v}) > std::abs(int{out})) out = v;
    }
    marks_ = std::move(later);
    produced_ += n;
    return {.written = size_t(n), .error = std::nullopt};
  }

  const int64_t rate_;
  std::vector<Mark> marks_;  // frames that are not silent, by the output they land on
  int64_t consumed_ = 0, produced_ = 0, hold_ = 0;
};

// Reads the frames written to descriptor 1 on a thread of its own, as they
// come (hours of audio are far too much to keep): checks that audio comes in
// pairs of equal length, counts samples and notes every click.
class FrameReader {
 public:
  FrameReader() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    thread_ = std::thread([this, fd = fds[0]] {
      read(fd);
      ::close(fd);
    });
  }
  // Restores descriptor 1 and waits for the reader to see the end.
  void finish() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    thread_.join();
  }

  int64_t samples[3] = {0, 0, 0};  // per kind
  std::vector<int64_t> clicks[3];  // positions of samples above 8000, per kind
  std::vector<std::string> faults;
  size_t jsonFrames = 0;

 private:
  bool readExactly(int fd, void* to, size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void read(int fd) {
    std::vector<int16_t> payload;
    uint32_t pendingMe = 0;
    bool mePending = false;
    for (;;) {
      uint8_t head[5];
      if (!readExactly(fd, head, 5)) return;
      const uint32_t n = uint32_t{head[1]} | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 24;
      const uint8_t kind = head[0];
      if (kind == 0 || kind > 2 || n % 2) {
        std::string skip(n, '\0');
        readExactly(fd, skip.data(), n);
        if (kind == 0)
          ++jsonFrames;
        else
          faults.push_back("frame of kind " + std::to_string(kind) + ", " + std::to_string(n) + " bytes");
        continue;
      }
      if (kind == 1) {
        if (mePending) faults.push_back("two me frames in a row");
        mePending = true;
        pendingMe = n;
      } else {
        if (!mePending || pendingMe != n) faults.push_back("them frame not paired with an equal me frame");
        mePending = false;
      }
      payload.resize(n / 2);
      if (!readExactly(fd, payload.data(), n)) return;
      // Nearly all of it is exact silence: look at words, and at samples only
      // where a word is not zero.
      const size_t count = payload.size();
      size_t i = 0;
      for (; i + 4 <= count; i += 4) {
        uint64_t word;
        std::memcpy(&word, payload.data() + i, 8);
        if (word == 0) continue;
        for (size_t j = i; j < i + 4; ++j) {
          if (std::abs(int{payload[j]}) > 8000) clicks[kind].push_back(samples[kind] + int64_t(j));
        }
      }
      for (; i < count; ++i) {
        if (std::abs(int{payload[i]}) > 8000) clicks[kind].push_back(samples[kind] + int64_t(i));
      }
      samples[kind] += int64_t(count);
    }
  }

  int saved_ = -1;
  std::thread thread_;
};

class LongSessionTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    makeControlQueue();
    char dir[] = "/tmp/qelo-long-XXXXXX";
    stateDir_ = ::mkdtemp(dir);
    settings::grantMarker = stateDir_ + "/system-audio-granted";
    sim->setAudioServer(true);
    sim->setTapFormat(kTapFormat.streamDescription());
    sim->addProcess(812, 1, "/usr/bin/call", "call");
    sim->addProcessObject(812);
  }
  void TearDown() override {
    SimTest::TearDown();
    std::filesystem::remove_all(stateDir_);
  }

  // Low rates keep hours of input cheap, also under the sanitizers.
  const AudioFormat kTapFormat{8000, 1, SampleType::int16, true};
  std::string stateDir_;
};

// One microphone stream: a device whose clock runs `ppm` fast against the
// host clock, started at host second `start`.
struct MicStream {
  AudioFormat format;
  double ppm;
  double start;
  int64_t frames = 0;  // delivered so far
  double rate() const { return format.sampleRate * (1 + ppm * 1e-6); }
  double timeOf(int64_t frame) const { return start + double(frame) / rate(); }
};

TEST_F(LongSessionTest, EightHoursWithDriftRestartsAndFormatChangesStayInStep) {
  constexpr double kHours = 8;
  constexpr double kEnd = kHours * 3600 + 0.0345;  // the stop, seconds after the start
  constexpr double kRestartEvery = 1800;
  constexpr double kRestartGap = 0.05;  // well under the resynchronisation distance
  const AudioFormat formats[] = {{8000, 1, SampleType::int16, true}, {12000, 1, SampleType::float32, true}};

  // Restarts at whole half hours; each new stream begins kRestartGap later.
  // A click on both sources 0.1 s into each stream (the stream has not drifted
  // a sample yet there), and 0.7 s before each restart, at the same instant.
  std::vector<double> clickTimes;
  for (double r = 0; r + 2 < kEnd; r += kRestartEvery) {
    clickTimes.push_back(r == 0 ? 0.1 : r + kRestartGap + 0.1);
    if (r + kRestartEvery + 2 < kEnd) clickTimes.push_back(r + kRestartEvery - 0.7);
  }
  auto clicksIn = [&](double from, double to) {
    std::vector<double> in;
    for (double c : clickTimes) {
      if (c >= from && c < to) in.push_back(c);
    }
    return in;
  };

  const uint64_t t0 = sim->manualClock().now();
  auto ticksAt = [&](double seconds) { return t0 + static_cast<uint64_t>(std::llround(seconds * 1e9)); };

  sim->setInputFormat(formats[0]);
  auto s = std::make_shared<session::Session>(
      [](double rate) -> std::unique_ptr<session::Converter> { return std::make_unique<SpanPeakConverter>(rate); });
  settings::control->sync([&] { session::current = s; });

  FrameReader out;
  ASSERT_EQ(s->start(std::vector<int64_t>{812}), std::nullopt);
  const auto device = sim->devices().at(0);
  dispatch::SerialQueue* tapQueue = nullptr;  // where the tap's IO runs
  for (const auto& call : sim->calls()) {
    if (call.op == platform::sim::SimOp::createIOProcID) tapQueue = const_cast<dispatch::SerialQueue*>(call.queue);
  }
  ASSERT_NE(tapQueue, nullptr);

  MicStream mic{formats[0], 300, 0.0};
  int restarts = 0;
  std::vector<float> micSamples;
  std::vector<int16_t> micInt;
  std::vector<int16_t> tapSamples;
  size_t maxHeld = 0, heldAfterFirstHour = 0;

  for (int second = 0; double(second) < kEnd; ++second) {
    // The tap: one second per cycle, stamped by the host clock.
    {
      tapSamples.assign(8000, 0);
      for (double c : clicksIn(second, second + 1)) {
        tapSamples[static_cast<size_t>(std::llround((c - second) * 8000))] = 29490;
      }
      auto bytes = std::as_bytes(std::span(tapSamples));
      ASSERT_EQ(sim->deliverIO(device, std::vector<std::byte>(bytes.begin(), bytes.end()),
                               {ticksAt(second), platform::kTimeStampHostTimeValid}),
                1u);
      tapQueue->sync([] {});
    }
    // The microphone: a buffer of one nominal second at a time, restarted on
    // a new engine every half hour (every other time in the other format,
    // and with its clock off the other way).
    for (;;) {
      const double next = mic.timeOf(mic.frames);
      if (next >= second + 1 || next >= kEnd) break;
      const double restartAt = (restarts + 1) * kRestartEvery;
      auto frames = static_cast<uint32_t>(mic.format.sampleRate);
      if (restartAt + 2 < kEnd) {
        // The old stream ends at restartAt: its last buffer is cut short there.
        const auto left = static_cast<int64_t>(std::floor((restartAt - next) * mic.rate()));
        if (left <= 0) {
          ++restarts;
          const AudioFormat format = formats[restarts % 2 ? 1 : 0];
          sim->setInputFormat(format);
          ASSERT_EQ(sim->postConfigurationChange(sim->currentEngine()), 1u);
          settings::control->sync([] {});
          mic = MicStream{format, restarts % 2 ? -300.0 : 300.0, restartAt + kRestartGap};
          continue;
        }
        frames = static_cast<uint32_t>(std::min<int64_t>(frames, left));
      }
      std::vector<size_t> clickAt;
      for (double c : clicksIn(next, mic.timeOf(mic.frames + frames))) {
        const auto i = std::llround((c - next) * mic.rate());
        if (i >= 0 && i < int64_t(frames)) clickAt.push_back(size_t(i));
      }
      platform::PcmBuffer b{mic.format, frames, {}};
      if (mic.format.sampleType == SampleType::int16) {
        micInt.assign(frames, 0);
        for (size_t i : clickAt) micInt[i] = 29490;
        b.planes.emplace_back(std::as_bytes(std::span(micInt)));
      } else {
        micSamples.assign(frames, 0.0f);
        for (size_t i : clickAt) micSamples[i] = 0.9f;
        b.planes.emplace_back(std::as_bytes(std::span(micSamples)));
      }
      ASSERT_TRUE(sim->currentEngine()->deliverInput(b, {ticksAt(next), true}));
      mic.frames += frames;
    }
    sim->manualClock().advance(ticksAt(std::min<double>(second + 1, kEnd)) - sim->manualClock().now());
    s->syncMixer();
    if (second % 600 == 0) {
      const size_t held = s->heldCapacity();
      maxHeld = std::max(maxHeld, held);
      if (second == 3600) heldAfterFirstHour = held;
    }
  }
  ASSERT_EQ(restarts, 15);
  settings::control->sync([&] {
    s->stop();
    session::current.reset();
  });
  out.finish();

  EXPECT_TRUE(out.faults.empty()) << out.faults.front();
  EXPECT_EQ(out.jsonFrames, 0u);  // no "ended": the restarts all succeeded
  const auto total = static_cast<int64_t>(std::floor(kEnd * 16000));
  EXPECT_EQ(out.samples[1], total);
  EXPECT_EQ(out.samples[2], total);

  // Every click where it was captured, within 1 sample: the tap's stream
  // follows the host clock; the microphone's new stream is placed by its own
  // time stamp right after each restart, and half an hour later, against a
  // clock 300 ppm off, the channel has followed its stamps all along.
  ASSERT_EQ(out.clicks[2].size(), clickTimes.size());
  ASSERT_EQ(out.clicks[1].size(), clickTimes.size());
  for (size_t i = 0; i < clickTimes.size(); ++i) {
    const auto truth = std::llround(clickTimes[i] * 16000);
    EXPECT_NEAR(out.clicks[2][i], truth, 1) << "them, click at " << clickTimes[i] << " s";
    EXPECT_NEAR(out.clicks[1][i], truth, 1) << "me, click at " << clickTimes[i] << " s";
  }

  // Memory: the channels hold what is not written yet, not the session.
  EXPECT_GT(heldAfterFirstHour, 0u);
  EXPECT_LE(maxHeld, size_t(8 * 16000));
  EXPECT_LE(s->heldCapacity(), size_t(8 * 16000));
}

}  // namespace
}  // namespace qelo
