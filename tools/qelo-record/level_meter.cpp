// SPDX-License-Identifier: MIT
#include "tools/qelo-record/level_meter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelo::record {

// Turns 16-bit samples into a level line on standard error. add() gathers squares per channel, and
// show() turns them into decibels and starts afresh, so a reading covers the time since the last
// one. shownWidth_ is the width to blank before a message; zero means no line is standing.
bool LevelMeter::wanted() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
}

void LevelMeter::add(uint8_t kind, const std::string& payload) {
  auto& level = kind == 1 ? me_ : them_;
  // An odd last byte is skipped.
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, payload.data() + i, 2);
    level.sum += double(s) * s;
    ++level.count;
  }
}

void LevelMeter::show(double elapsedSeconds) {
  if (!enabled_) return;
  const int total = int(elapsedSeconds);
  const std::string me = bar(me_), them = bar(them_);
  char line[160];
  int n =
      std::snprintf(line, sizeof line, "%02d:%02d  me %s  them %s", total / 60, total % 60, me.c_str(), them.c_str());
  std::fprintf(stderr, "\r%s", line);
  // The line only grows (minutes past 99), so nothing of an older one is left.
  shownWidth_ = std::max(shownWidth_, size_t(std::max(n, 0)));
  std::fflush(stderr);
}

void LevelMeter::clear() {
  if (!enabled_ || shownWidth_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", int(shownWidth_), "");
  shownWidth_ = 0;
}

void LevelMeter::message(const std::string& line) {
  clear();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void LevelMeter::end() {
  if (enabled_ && shownWidth_ > 0) std::fputs("\n", stderr);
  shownWidth_ = 0;
}

// The level of what came since the last call; the previous one when nothing did.
std::string LevelMeter::bar(Level& level) {
  if (level.count) {
    // A steady amplitude of 3277 is about 0.1 of full scale, so -20 dB. Silence has no logarithm
    // and gets the floor of -90.
    double rms = std::sqrt(level.sum / double(level.count)) / 32768.0;
    level.db = rms > 0 ? std::max(-90.0, 20 * std::log10(rms)) : -90.0;
    level.sum = 0;
    level.count = 0;
  }
  const double db = level.db;
  const int width = 20;
  // Each of the 20 cells is 3 dB, from -60 up: -20 dB gives 13.3 + 0.5, so 13 cells. Levels
  // outside the range are clamped.
  int filled = std::clamp(int((db + 60) / 60 * width + 0.5), 0, width);
  char text[64];
  std::snprintf(text, sizeof text, "[%s%s] %4.0f dB", std::string(size_t(filled), '#').c_str(),
                std::string(size_t(width - filled), ' ').c_str(), db);
  return text;
}

}  // namespace qelo::record
