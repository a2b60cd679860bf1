// SPDX-License-Identifier: MIT
// "echoCancel" on a PulseAudio server: the microphone hears the speakers
// through a loopback of the speakers' monitor into the sink the microphone
// remaps, delayed and 12 dB down, beside the user's own voice.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/tests/e2e/e2e_support.h"
#include "audio/tests/e2e/echo_measure.h"

namespace qelo::e2e {
namespace {

// The first line a shell command prints, as a number; 0 when there is none.
int firstNumber(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return 0;
  char line[64] = {};
  const int n = std::fgets(line, sizeof line, out) ? std::atoi(line) : 0;
  ::pclose(out);
  return n;
}

// The loopback module, unloaded when the object goes. It keeps its rate as
// it is (adjust_time=0): by default it retunes it every 10 s, and the echo's
// delay then crept by about 2 samples a second and stepped by 10 ms, which
// no loudspeaker in a room does (both null sinks run on one clock).
class Loopback {
 public:
  Loopback()
      : module_(firstNumber("pactl load-module module-loopback source=qelo-test-sink.monitor sink=qelo-mic-feed "
                            "latency_msec=40 adjust_time=0 source_dont_move=true sink_dont_move=true")) {
    // Its stream on the microphone's sink: the one a loopback plays.
    int input = -1;
    ok_ =
        module_ > 0 &&
        waitFor(
            [&] {
              input =
                  firstNumber("pactl list short sink-inputs | awk '$4 == \"module-loopback.c\" { print $1 + 1 }'") - 1;
              return input >= 0;
            },
            5s);
    ok_ = ok_ && shell("pactl set-sink-input-volume " + std::to_string(input) + " -12dB");
  }
  ~Loopback() {
    if (module_ > 0) shell("pactl unload-module " + std::to_string(module_));
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  bool ready() const { return ok_; }

 private:
  int module_ = 0;
  bool ok_ = false;
};

// One qelo-audio records the call by its pid twice, without the field and
// with it: 8 s of the far end alone (noise), then 3 s of the user too (a
// 440 Hz tone).
TEST(PulseEchoTest, EchoCancelTakesTheCallOutOfTheMicrophoneAndKeepsTheUser) {
  if (!std::getenv("QELO_PULSE_SESSION")) GTEST_SKIP() << "needs scripts/pulse-session.sh (scripts/test.sh)";
  const auto dir = std::filesystem::temp_directory_path() / ("qelo-pulse-echo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string noise = platform::pipewire::testing::writeNoise(dir / "far.wav", 120);
  const std::string voice = platform::pipewire::testing::writeTone(dir / "near.wav", 440, 120);
  ASSERT_TRUE(shell("pactl set-default-source qelo-test-source"));
  Loopback speakers;
  ASSERT_TRUE(speakers.ready());
  Child call({"paplay", "--device=qelo-test-sink", noise});

  struct Run {
    const char* name;
    bool echoCancel;
    double echo = 0;  // the far end's level in me against them, far end alone
    double user = 0;  // the user's tone in me, both talking
  };
  Run runs[] = {{"without", false}, {"with", true}};
  AudioProcess p;
  Stream s;
  int id = 0;
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    const size_t begin = s.me.size();
    const int started = ++id;
    ASSERT_EQ(startOn(p, s, json{call.pid()}, started, {{"echoCancel", r.echoCancel}}),
              (json{{"id", started}, {"ok", true}}))
        << p.stderrSoFar();
    collectFor(p, s, 8250ms);
    {
      Child user({"paplay", "--device=qelo-mic-feed", voice});
      collectFor(p, s, 3000ms);
      const int stopped = ++id;
      ASSERT_EQ(command(p, s, {{"id", stopped}, {"cmd", "stop"}}), (json{{"id", stopped}, {"ok", true}}));
    }
    expectWellFramed(s);
    const size_t end = s.me.size();
    ASSERT_GT(end - begin, size_t(10.5 * kRate));
    const size_t aloneFrom = begin + size_t(6 * kRate), aloneTo = begin + size_t(8 * kRate);
    const size_t bothFrom = end - size_t(2.5 * kRate), bothTo = end - size_t(0.5 * kRate);
    ASSERT_GT(energy(s.them, aloneFrom, aloneTo), 0) << "no far end on them";
    r.echo = db(energy(s.me, aloneFrom, aloneTo) / energy(s.them, aloneFrom, aloneTo));
    r.user = db(power(floats(s.me, bothFrom, bothTo), 440));
  }
  std::printf(
      "PulseAudio %s: far end in me %.1f dB against them without, %.1f dB with (down %.1f dB); the user's "
      "tone %+.2f dB while both talk\n",
      std::getenv("QELO_PULSE_VERSION"), runs[0].echo, runs[1].echo, runs[0].echo - runs[1].echo,
      runs[1].user - runs[0].user);
  EXPECT_GT(runs[0].echo - runs[1].echo, 15.0);
  EXPECT_NEAR(runs[1].user, runs[0].user, 2.0);
  // Diagnostics are qelo-audio's lines only: nothing a library prints itself.
  std::istringstream err(p.stderrSoFar());
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("qelo-audio: ", 0), 0u) << line;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelo::e2e
