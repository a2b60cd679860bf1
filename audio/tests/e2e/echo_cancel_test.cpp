// SPDX-License-Identifier: MIT
// "echoCancel" in a real graph: the call's audio reaches the microphone
// through loudspeakers and a room, and is taken out of `me` again, while the
// user's own voice comes through.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/tests/e2e/e2e_support.h"
#include "audio/tests/e2e/echo_path.h"
#include "audio/tests/support/echo_measure.h"

namespace qelo::e2e {
namespace {

// One qelo-audio records three times, each time 8 s of the far end alone
// (noise; the user silent), then 3 s of both talking (the user a 440 Hz
// tone): without the field, with it on the call's pid, and with it on all
// system audio.
TEST_F(E2eTest, EchoCancelTakesTheCallOutOfTheMicrophoneAndKeepsTheUser) {
  const std::string noise = writeNoise(dir_ / "far.wav", 120);
  const std::string voice = writeTone(dir_ / "near.wav", 440, 120);
  EchoPath path(dir_, Room{});
  ASSERT_TRUE(path.ready());
  ASSERT_TRUE(setDefaultSource("qelo-test-source"));
  NearEnd user(voice);
  Child call({"pw-play", "-P", "{ node.name=qelo-e2e-far }", noise});

  struct Run {
    const char* name;
    bool echoCancel;
    bool global;
    EchoLevels levels;
  };
  Run runs[] = {{"without", false, false, {}},
                {"with, the call's pid", true, false, {}},
                {"with, all system audio", true, true, {}}};
  AudioProcess p;
  Stream s;
  int id = 0;
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    user.stopTalking();
    const json pids = r.global ? json::array() : json{call.pid()};
    // The far end alone is measured from 8 to 10 s, once the canceller has
    // learnt the room (it is still learning at 6 s: 14.7 dB was seen there
    // once with a busy loop on every core).
    recordEcho(
        p, s, id, pids, r.echoCancel, 10250ms, [&] { return user.talk(); }, r.levels);
    if (HasFatalFailure()) return;
  }
  for (const Run& r : runs) {
    std::printf(
        "PipeWire %s, %s: far end in me %.1f dB against them (down %.1f dB); the user's tone %+.2f dB while "
        "both talk\n",
        std::getenv("QELO_PIPEWIRE_GENERATION"), r.name, r.levels.echo, runs[0].levels.echo - r.levels.echo,
        r.levels.user - runs[0].levels.user);
    if (!r.echoCancel) continue;
    SCOPED_TRACE(r.name);
    // 21 to 33 dB measured on most runs, well above what a canceller fed a
    // misaligned or wrong reference reaches (nothing). The bound is 12 dB:
    // the echo comes back through a sink's monitor, one or two quanta late,
    // and the canceller takes only 13.5 to 16 dB out of an echo that lands
    // within about 1.5 ms of some multiples of its 10 ms block (measured
    // offline on the canceller alone, with a pure delay).
    EXPECT_GT(runs[0].levels.echo - r.levels.echo, 12.0);
    EXPECT_NEAR(r.levels.user, runs[0].levels.user, 2.0);
  }
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
}

}  // namespace
}  // namespace qelo::e2e
