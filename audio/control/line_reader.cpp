// SPDX-License-Identifier: MIT
#include "audio/control/line_reader.h"

#include <errno.h>
#include <unistd.h>

#include "audio/base/line_text.h"
#include "audio/base/log.h"

namespace qelo::control {

void LineSplitter::append(std::string_view bytes) {
  if (discarding_) {
    // The rest of a line already given up: nothing of it is kept.
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return;
    discarding_ = false;
    bytes.remove_prefix(lf + 1);
  }
  pending_.append(bytes);
}

void LineSplitter::discard() {
  if (onDiscard_) onDiscard_();
}

std::optional<std::string> LineSplitter::next() {
  for (;;) {
    // Bytes before scanned_ are known to hold no LF: a long line arriving in
    // many chunks is searched once, not once per chunk.
    const size_t lf = pending_.find('\n', scanned_);
    if (lf == std::string::npos) {
      if (pending_.size() - start_ > maxLine_) {
        // Too long already, whatever follows: dropped now, and its bytes up
        // to the LF as they arrive.
        pending_.clear();
        start_ = scanned_ = 0;
        discarding_ = true;
        discard();
        return std::nullopt;
      }
      // Keep the buffer from growing with lines already handed out.
      pending_.erase(0, start_);
      start_ = 0;
      scanned_ = pending_.size();
      return std::nullopt;
    }
    const size_t begin = start_;
    start_ = scanned_ = lf + 1;
    if (lf - begin > maxLine_) {
      discard();
      continue;
    }
    size_t end = lf;
    if (end > begin && pending_[end - 1] == '\r') --end;
    return pending_.substr(begin, end - begin);
  }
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
  LineSplitter splitter(kMaxLineBytes,
                        [] { base::log("ignored a line longer than " + std::to_string(kMaxLineBytes) + " bytes"); });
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
