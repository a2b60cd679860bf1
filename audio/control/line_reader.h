// SPDX-License-Identifier: MIT
#pragma once

// Splitting standard input into command lines.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelo::control {

// Cuts a byte stream into lines at LF. A CR directly before the LF is dropped
// with it; any other CR stays. Lines come out as raw bytes (UTF-8 repair is
// the caller's: an LF byte never occurs inside a multi-byte sequence, so
// cutting first is safe).
class LineSplitter {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line, if one has been appended.
  std::optional<std::string> next();
  // At the end of the stream: what is left, as a last line without LF, if
  // anything is left.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  size_t start_ = 0;    // first byte of pending_ not yet returned
  size_t scanned_ = 0;  // pending_ holds no LF from start_ up to here
};

// Reads fd until end of file or a read error other than EINTR and calls
// onLine with every line that is not blank, UTF-8 repaired, in order. onLine
// returns before the next line is looked at.
void readLines(int fd, const std::function<void(const std::string&)>& onLine);

}  // namespace qelo::control
