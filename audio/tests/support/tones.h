// SPDX-License-Identifier: MIT
#pragma once

// Sounds for the players of the tests, as WAV files, and the measure that
// finds a tone in what was recorded.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace qelo::testing {

// Writes a mono 16-bit WAV file of the given length and rate (48 kHz unless
// told), sample(i) giving frame i in int16 units.
inline std::string writeWav(const std::string& path, double seconds, const std::function<int16_t(uint32_t)>& sample,
                            uint32_t rate = 48000) {
  const uint32_t frames = uint32_t(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) u16(uint16_t(sample(i)));
  return path;
}

inline std::string writeTone(const std::string& path, double frequency, double seconds) {
  return writeWav(path, seconds, [frequency](uint32_t i) {
    return int16_t(16000 * std::sin(2 * std::numbers::pi * frequency * i / 48000));
  });
}

// Reproducible white noise: a signal whose cross-correlation with itself has
// one sharp peak, so that two recordings of it line up unambiguously.
inline std::string writeNoise(const std::string& path, double seconds, uint32_t rate = 48000) {
  uint32_t state = 0x2545F491u;
  return writeWav(
      path, seconds,
      [state](uint32_t) mutable {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return int16_t(int32_t(state % 16001) - 8000);
      },
      rate);
}

// Power of one frequency in mono samples (Goertzel), normalised by length.
inline double tonePower(const std::vector<float>& x, double frequency, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return p / (double(x.size()) * double(x.size()));
}

}  // namespace qelo::testing
