// SPDX-License-Identifier: MIT
#pragma once

// Splitting standard input into command lines.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelo::control {

// Far beyond any command; a longer line is never held whole.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Cuts a byte stream into lines at LF. A CR directly before the LF is dropped
// with it; any other CR stays. Lines come out as raw bytes (UTF-8 repair is
// the caller's: an LF byte never occurs inside a multi-byte sequence, so
// cutting first is safe).
//
// A line of more than maxLine bytes before its LF is discarded whole: onDiscard
// is called once for it, in its place among the lines, and its bytes are
// dropped as they come, so the splitter never holds much more than maxLine.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = kMaxLineBytes, std::function<void()> onDiscard = {})
      : maxLine_(maxLine), onDiscard_(std::move(onDiscard)) {}
  void append(std::string_view bytes);
  // The next complete line, if one has been appended.
  std::optional<std::string> next();
  // At the end of the stream: what is left, as a last line without LF, if
  // anything is left.
  std::optional<std::string> finish();

 private:
  void discard();

  const size_t maxLine_;
  std::function<void()> onDiscard_;
  std::string pending_;
  size_t start_ = 0;         // first byte of pending_ not yet returned
  size_t scanned_ = 0;       // pending_ holds no LF from start_ up to here
  bool discarding_ = false;  // inside a line too long to keep, up to its LF
};

// Reads fd until end of file or a read error other than EINTR and calls
// onLine with every line that is not blank, UTF-8 repaired, in order. onLine
// returns before the next line is looked at. A line longer than kMaxLineBytes
// is left out with one diagnostic.
void readLines(int fd, const std::function<void(const std::string&)>& onLine);

}  // namespace qelo::control
