// SPDX-License-Identifier: MIT
// Runs against the private server of scripts/pulse-session.sh.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/dispatch/serial_queue.h"
#include "audio/tests/support/child.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"
#include "audio/platform/pulse/pulse_platform.h"

namespace qelo::platform::pulse {
namespace {

using namespace std::chrono_literals;
using qelo::testing::Child;
using qelo::testing::waitFor;

// What pactl printed; absent when it failed.
std::optional<std::string> pactl(const std::string& args) {
  FILE* pipe = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The state the server gives a source or sink ("sources", "sinks"): RUNNING,
// IDLE, SUSPENDED.
std::string state(const std::string& kind, const std::string& name) {
  std::istringstream lines(pactl("list " + kind + " short").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() >= 5 && fields[1] == name) return fields.back();
  }
  return "";
}

struct Chunk {
  uint64_t hostTime;
  uint32_t frames;
  bool timelineMoved;
};

class PulseTimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QELO_PULSE_SESSION")) GTEST_SKIP() << "needs scripts/pulse-session.sh (scripts/test.sh)";
  }
  void TearDown() override {
    pactl("suspend-source " + std::string(kSource) + " 0");
    pactl("suspend-sink " + std::string(kSink) + " 0");
  }

  void record(const AudioTime& t, uint32_t frames) {
    std::lock_guard lock(mutex_);
    chunks_.push_back({t.hostTime, frames, t.timelineMoved});
  }

  size_t count() {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  bool movedAfter(size_t first) {
    std::lock_guard lock(mutex_);
    for (size_t i = first; i < chunks_.size(); ++i) {
      if (chunks_[i].timelineMoved) return true;
    }
    return false;
  }

  static constexpr const char* kSource = "qelo-test-source";
  static constexpr const char* kSink = "qelo-test-sink";
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
};

// A microphone that delivers nothing for a while (its source suspended, then
// resumed) continues nothing when it is back: the chunk after the break
// carries the mark and the time it was captured, while the chunks of one
// unbroken run carry none and follow each other exactly. The first chunk of
// all continues nothing either.
TEST_F(PulseTimelineTest, AMicrophoneBackFromABreakMarksItsFirstChunk) {
  auto owned = makePlatform();
  Platform& platform = *owned;
  auto engine = platform.makeInputEngine();
  ASSERT_TRUE(engine);
  const AudioFormat format = engine->inputFormat();
  ASSERT_GT(format.sampleRate, 0);
  engine->installTap(uint32_t(format.sampleRate / 10), format, [this](const PcmBuffer& b, const AudioTime& t) {
    EXPECT_TRUE(t.hostTimeValid);
    record(t, b.frameLength);
  });
  const auto error = engine->start();
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(waitFor([&] { return count() >= 5; }, 10s));

  ASSERT_TRUE(pactl("suspend-source " + std::string(kSource) + " 1"));
  ASSERT_TRUE(waitFor([&] { return state("sources", kSource) == "SUSPENDED"; }, 5s));
  std::this_thread::sleep_for(500ms);  // the break
  const size_t beforeResume = count();
  ASSERT_TRUE(pactl("suspend-source " + std::string(kSource) + " 0"));
  ASSERT_TRUE(waitFor([&] { return movedAfter(beforeResume) && count() >= beforeResume + 5; }, 10s));
  engine->stop();
  engine->removeTap();

  std::lock_guard lock(mutex_);
  ASSERT_FALSE(chunks_.empty());
  EXPECT_TRUE(chunks_[0].timelineMoved);
  // The break shows in a marked chunk. The stream may also take its stamps
  // anew at other moments (seen: once, 12.5 ms later, in the audio the server
  // still held from before the break); those chunks say so too.
  bool breakMarked = false;
  const double nsPerFrame = 1e9 / format.sampleRate;
  for (size_t i = 1; i < chunks_.size(); ++i) {
    SCOPED_TRACE(i);
    const Chunk& before = chunks_[i - 1];
    const auto end = double(before.hostTime) + before.frames * nsPerFrame;
    if (!chunks_[i].timelineMoved) {
      EXPECT_NEAR(double(chunks_[i].hostTime), end, nsPerFrame);
      continue;
    }
    // Captured after the break, which lasted half a second.
    if (double(chunks_[i].hostTime) > end + 100e6) breakMarked = true;
  }
  EXPECT_TRUE(breakMarked);
}

// The tap's mix lies on the host clock's timeline, which no stream breaks:
// a player whose sink is suspended for a while, and whose stream is stamped
// anew when it is back, changes nothing in the chunks' stamps. Only the
// first chunk continues nothing.
TEST_F(PulseTimelineTest, ATapsChunksFollowEachOtherAcrossAPlayersBreak) {
  const auto dir = std::filesystem::temp_directory_path() / ("qelo-pulse-marks-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Child player({"paplay", "--device=" + std::string(kSink), qelo::testing::writeTone(dir / "1k.wav", 1000, 20)});
  auto owned = makePlatform();
  Platform& platform = *owned;
  TapDescription description;
  description.kind = TapDescription::Kind::globalExcludingProcesses;
  description.uuid = "6B1C1D0A-0000-4000-8000-000000000001";
  ObjectID tap = kNoObject, device = kNoObject;
  ASSERT_EQ(platform.createProcessTap(description, tap), kNoError);
  AggregateDeviceDescription aggregate;
  aggregate.name = "Qelo Ostrel call";
  aggregate.taps = {{description.uuid, true}};
  ASSERT_EQ(platform.createAggregateDevice(aggregate, device), kNoError);
  dispatch::SerialQueue queue("qelo-test.tap");
  IOProcID proc = 0;
  ASSERT_EQ(platform.createIOProcID(
                device, queue,
                [this](const AudioTimeStamp&, std::span<const AudioBuffer> in, const AudioTimeStamp& inTime,
                       std::span<AudioBuffer>, const AudioTimeStamp&) {
                  if (in.empty() || in[0].numberChannels == 0) return;
                  EXPECT_NE(inTime.flags & kTimeStampHostTimeValid, 0u);
                  record({inTime.hostTime, true, (inTime.flags & kTimeStampTimelineMoved) != 0},
                         in[0].dataByteSize / (in[0].numberChannels * uint32_t(sizeof(float))));
                },
                proc),
            kNoError);
  ASSERT_EQ(platform.deviceStart(device, proc), kNoError);
  ASSERT_TRUE(waitFor([&] { return state("sinks", kSink) == "RUNNING" && count() >= 10; }, 10s));

  ASSERT_TRUE(pactl("suspend-sink " + std::string(kSink) + " 1"));
  ASSERT_TRUE(waitFor([&] { return state("sinks", kSink) == "SUSPENDED"; }, 5s));
  std::this_thread::sleep_for(500ms);  // the break
  ASSERT_TRUE(pactl("suspend-sink " + std::string(kSink) + " 0"));
  const size_t resumed = count();
  ASSERT_TRUE(waitFor([&] { return count() >= resumed + 10; }, 10s));
  platform.deviceStop(device, proc);
  platform.destroyIOProcID(device, proc);
  platform.destroyAggregateDevice(device);
  platform.destroyProcessTap(tap);
  queue.sync([] {});
  std::filesystem::remove_all(dir);

  std::lock_guard lock(mutex_);
  ASSERT_FALSE(chunks_.empty());
  EXPECT_TRUE(chunks_[0].timelineMoved);
  for (size_t i = 1; i < chunks_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(chunks_[i].timelineMoved);
    const double end = double(chunks_[i - 1].hostTime) + chunks_[i - 1].frames * 1e9 / 48000;
    EXPECT_NEAR(double(chunks_[i].hostTime), end, 1e9 / 48000);
  }
}

}  // namespace
}  // namespace qelo::platform::pulse
