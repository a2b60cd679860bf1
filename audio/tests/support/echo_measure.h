// SPDX-License-Identifier: MIT
#pragma once

// What the echo removal tests measure, on any sound server: one recording of
// a call whose far end the microphone hears through the loudspeakers, first
// the far end alone, then the user (a 440 Hz tone) talking over it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tests/support/audio_process.h"
#include "audio/tests/support/recording.h"

namespace qelo::testing {

inline double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return sum;
}

inline std::vector<float> floats(const std::vector<int16_t>& x, size_t from, size_t to) {
  std::vector<float> out;
  for (size_t i = from; i < to; ++i) out.push_back(float(x[i]) / 32768.0f);
  return out;
}

inline double db(double ratio) { return 10 * std::log10(ratio); }

struct EchoLevels {
  double echo = 0;  // the far end's level in me against them, far end alone (dB)
  double user = 0;  // the user's tone in me, both talking (dB)
};

// Starts a recording of pids (with "echoCancel" as given) on p, lets the far
// end talk alone for farAlone, has the user talk (talk() false: the user
// could not) for 3 s more and stops. The far end alone is measured over the
// last 2.25 s but 0.25 s of its stretch, when the canceller has had longest
// to learn the room; both talking over the last 2.5 s but 0.5 s. Fails the
// test (fatally) where the recording could not be made or is short.
inline void recordEcho(AudioProcess& p, Stream& s, int& id, const nlohmann::json& pids, bool echoCancel,
                       std::chrono::milliseconds farAlone, const std::function<bool()>& talk, EchoLevels& levels) {
  const size_t begin = s.me.size();
  const int started = ++id;
  ASSERT_EQ(startOn(p, s, pids, started, {{"echoCancel", echoCancel}}), (json{{"id", started}, {"ok", true}}))
      << p.stderrSoFar();
  collectFor(p, s, farAlone);
  ASSERT_TRUE(talk());
  collectFor(p, s, 3000ms);
  const int stopped = ++id;
  ASSERT_EQ(command(p, s, {{"id", stopped}, {"cmd", "stop"}}), (json{{"id", stopped}, {"ok", true}}));
  expectWellFramed(s);
  const size_t end = s.me.size();
  const double alone = std::chrono::duration<double>(farAlone).count();
  ASSERT_GT(end - begin, size_t((alone + 2.25) * kRate));
  const size_t aloneFrom = begin + size_t((alone - 2.25) * kRate), aloneTo = begin + size_t((alone - 0.25) * kRate);
  const size_t bothFrom = end - size_t(2.5 * kRate), bothTo = end - size_t(0.5 * kRate);
  ASSERT_GT(energy(s.them, aloneFrom, aloneTo), 0) << "no far end on them";
  levels.echo = db(energy(s.me, aloneFrom, aloneTo) / energy(s.them, aloneFrom, aloneTo));
  levels.user = db(power(floats(s.me, bothFrom, bothTo), 440));
}

}  // namespace qelo::testing
