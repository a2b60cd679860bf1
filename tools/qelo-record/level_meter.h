// SPDX-License-Identifier: MIT
#pragma once

// The elapsed time and both channels' levels on one line of a terminal,
// redrawn in place with a carriage return only (no other control sequence,
// so it also suits terminals that know none). Messages go on lines of their
// own above it, never inside it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelo::record {

class LevelMeter {
 public:
  // Shown only when enabled (standard error is a terminal that is not "dumb").
  explicit LevelMeter(bool enabled) : enabled_(enabled) {}
  static bool wanted();

  void add(uint8_t kind, const std::string& payload);
  void show(double elapsedSeconds);
  // A message on a line of its own (the meter is redrawn at the next show).
  void message(const std::string& line);
  void end();

 private:
  struct Level {
    double sum = 0;
    size_t count = 0;
    double db = -90;
  };
  static std::string bar(Level& level);
  void clear();

  bool enabled_;
  size_t shownWidth_ = 0;
  Level me_, them_;
};

}  // namespace qelo::record
