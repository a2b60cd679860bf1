// SPDX-License-Identifier: MIT
#pragma once

// Levels of recorded stretches, for the echo removal tests.

#include <cmath>
#include <cstdint>
#include <vector>

namespace qelo::e2e {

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

}  // namespace qelo::e2e
