// SPDX-License-Identifier: MIT
#include "audio/control/line_reader.h"

#include <errno.h>
#include <unistd.h>

#include "audio/base/line_text.h"

namespace qelo::control {

std::optional<std::string> LineSplitter::next() {
  // Bytes before scanned_ are known to hold no LF: a long line arriving in
  // many chunks is searched once, not once per chunk.
  const size_t lf = pending_.find('\n', scanned_);
  if (lf == std::string::npos) {
    // Keep the buffer from growing with lines already handed out.
    pending_.erase(0, start_);
    start_ = 0;
    scanned_ = pending_.size();
    return std::nullopt;
  }
  size_t end = lf;
  if (end > start_ && pending_[end - 1] == '\r') --end;
  std::string line = pending_.substr(start_, end - start_);
  start_ = scanned_ = lf + 1;
  return line;
}

std::optional<std::string> LineSplitter::finish() {
  if (auto line = next()) return line;
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  start_ = scanned_ = 0;
  return rest;
}

void readLines(int fd, const std::function<void(const std::string&)>& onLine) {
  LineSplitter splitter;
  auto deliver = [&](const std::string& raw) {
    std::string line = base::replaceInvalidUTF8(raw);
    if (!base::isBlankLine(line)) onLine(line);
  };
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.append(std::string_view(chunk, static_cast<size_t>(n)));
    while (auto line = splitter.next()) deliver(*line);
  }
  while (auto line = splitter.finish()) deliver(*line);
}

}  // namespace qelo::control
