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
#include "audio/tests/e2e/echo_measure.h"
#include "audio/tests/e2e/echo_path.h"

namespace qelo::e2e {
namespace {

// One qelo-audio records three times, each time 8 s of the far end alone
// (noise; the user silent), then 3 s of both talking (the user a 440 Hz
// tone): without the field, with it on the call's pid, and with it on all
// system audio.
TEST_F(E2eTest, EchoCancelTakesTheCallOutOfTheMicrophoneAndKeepsTheUser) {
  const std::string noise = platform::pipewire::testing::writeNoise(dir_ / "far.wav", 120);
  const std::string voice = platform::pipewire::testing::writeTone(dir_ / "near.wav", 440, 120);
  EchoPath path(dir_, Room{});
  ASSERT_TRUE(path.ready());
  ASSERT_TRUE(setDefaultSource("qelo-test-source"));
  NearEnd user(voice);
  Child call({"pw-play", "-P", "{ node.name=qelo-e2e-far }", noise});

  struct Run {
    const char* name;
    bool echoCancel;
    bool global;
    double echo = 0;  // the far end's level in me against them, far end alone
    double user = 0;  // the user's tone in me, both talking
  };
  Run runs[] = {
      {"without", false, false}, {"with, the call's pid", true, false}, {"with, all system audio", true, true}};
  AudioProcess p;
  Stream s;
  int id = 0;
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    user.stopTalking();
    const size_t begin = s.me.size();
    const int started = ++id;
    const json pids = r.global ? json::array() : json{call.pid()};
    ASSERT_EQ(startOn(p, s, pids, started, {{"echoCancel", r.echoCancel}}), (json{{"id", started}, {"ok", true}}))
        << p.stderrSoFar();
    collectFor(p, s, 10250ms);
    ASSERT_TRUE(user.talk());
    collectFor(p, s, 3000ms);
    const int stopped = ++id;
    ASSERT_EQ(command(p, s, {{"id", stopped}, {"cmd", "stop"}}), (json{{"id", stopped}, {"ok", true}}));
    expectWellFramed(s);
    const size_t end = s.me.size();
    ASSERT_GT(end - begin, size_t(12.5 * kRate));
    // The far end alone from 8 to 10 s, once the canceller has learnt the
    // room (it is still learning at 6 s: 14.7 dB was seen there once with a
    // busy loop on every core); both talking in the last 2.5 s but 0.5 s.
    const size_t aloneFrom = begin + size_t(8 * kRate), aloneTo = begin + size_t(10 * kRate);
    const size_t bothFrom = end - size_t(2.5 * kRate), bothTo = end - size_t(0.5 * kRate);
    ASSERT_GT(energy(s.them, aloneFrom, aloneTo), 0) << "no far end on them";
    r.echo = db(energy(s.me, aloneFrom, aloneTo) / energy(s.them, aloneFrom, aloneTo));
    r.user = db(power(floats(s.me, bothFrom, bothTo), 440));
  }
  for (const Run& r : runs) {
    std::printf(
        "PipeWire %s, %s: far end in me %.1f dB against them (down %.1f dB); the user's tone %+.2f dB while "
        "both talk\n",
        std::getenv("QELO_PIPEWIRE_GENERATION"), r.name, r.echo, runs[0].echo - r.echo, r.user - runs[0].user);
    if (!r.echoCancel) continue;
    SCOPED_TRACE(r.name);
    // 21 to 33 dB measured; well above what a canceller fed a misaligned
    // or wrong reference reaches (nothing).
    EXPECT_GT(runs[0].echo - r.echo, 15.0);
    EXPECT_NEAR(r.user, runs[0].user, 2.0);
  }
  EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
}

}  // namespace
}  // namespace qelo::e2e
