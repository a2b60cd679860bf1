// SPDX-License-Identifier: MIT
// "echoCancel" on a PulseAudio server: the microphone hears the speakers
// through a loopback of the speakers' monitor into the sink the microphone
// remaps, delayed and 12 dB down, beside the user's own voice.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/tests/support/child.h"
#include "audio/tests/support/echo_measure.h"
#include "audio/tests/support/recording.h"
#include "audio/tests/support/sound_server_test.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::e2e {
namespace {

using namespace qelo::testing;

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

class PulseEchoTest : public SoundServerTest {
 protected:
  PulseEchoTest() : SoundServerTest(SoundServer::pulse, "qelo-pulse-echo", 0) {}
};

// One qelo-audio records the call by its pid twice, without the field and
// with it: 8 s of the far end alone (noise), then 3 s of the user too (a
// 440 Hz tone).
TEST_F(PulseEchoTest, EchoCancelTakesTheCallOutOfTheMicrophoneAndKeepsTheUser) {
  const std::string noise = writeNoise(dir_ / "far.wav", 120);
  const std::string voice = writeTone(dir_ / "near.wav", 440, 120);
  ASSERT_TRUE(shell("pactl set-default-source qelo-test-source"));
  Loopback speakers;
  ASSERT_TRUE(speakers.ready());
  Child call({"paplay", "--device=qelo-test-sink", noise});

  struct Run {
    const char* name;
    bool echoCancel;
    EchoLevels levels;
  };
  Run runs[] = {{"without", false, {}}, {"with", true, {}}};
  AudioProcess p;
  Stream s;
  int id = 0;
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<Child> user;
    recordEcho(
        p, s, id, json{call.pid()}, r.echoCancel, 8250ms,
        [&] {
          user = std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=qelo-mic-feed", voice});
          return true;
        },
        r.levels);
    if (HasFatalFailure()) return;
  }
  std::printf(
      "PulseAudio %s: far end in me %.1f dB against them without, %.1f dB with (down %.1f dB); the user's "
      "tone %+.2f dB while both talk\n",
      std::getenv("QELO_PULSE_VERSION"), runs[0].levels.echo, runs[1].levels.echo,
      runs[0].levels.echo - runs[1].levels.echo, runs[1].levels.user - runs[0].levels.user);
  // 12 dB, not the 15 of the PipeWire rig: on this server the echo's delay
  // against them differs from start to start by up to about 10 ms (the
  // microphone's source reports no latency, so its stamps are anchored
  // somewhere within a block), and the canceller takes only 13.5 to 16 dB out
  // of an echo that lands within about 1.5 ms of some multiples of its 10 ms
  // block, against 21 to 29 dB elsewhere (measured offline on the canceller
  // alone, with a pure delay). Without the field nothing at all is taken out.
  EXPECT_GT(runs[0].levels.echo - runs[1].levels.echo, 12.0);
  EXPECT_NEAR(runs[1].levels.user, runs[0].levels.user, 2.0);
  // Diagnostics are qelo-audio's lines only: nothing a library prints itself.
  std::istringstream err(p.stderrSoFar());
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("qelo-audio: ", 0), 0u) << line;
}

}  // namespace
}  // namespace qelo::e2e
