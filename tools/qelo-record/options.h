// SPDX-License-Identifier: MIT
#pragma once

// qelo-record's command line.

#include <optional>
#include <string>

namespace qelo::record {

inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

struct Options {
  bool list = false;
  bool all = false;
  std::optional<long> pid;
  std::optional<std::string> app;
  bool micOnly = false;
  std::optional<std::string> mic;
  bool echoCancel = false;
  // Empty: call-YYYYmmdd-HHMMSS.wav at the start; "-": standard output.
  std::string out;
  bool force = false;
  bool split = false;
  std::optional<double> seconds;
  std::string audio;
  bool verbose = false;
};

// Parses argv the way getopt_long does (long options with "=" or a separate
// value, bundled short ones). --help and --version print and exit 0; a usage
// error is explained on stderr and exits 2.
Options parse(int argc, char** argv);

}  // namespace qelo::record
