// SPDX-License-Identifier: MIT
#include "audio/platform/host/bounded_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audio/base/unique_fd.h"

namespace qelo::platform::host {

std::optional<FileContent> readRegularFile(int dirfd, const char* name, size_t limit) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and a
  // file under another program's lease is refused rather than waited for.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const base::UniqueFd closer(fd);
  FileContent content;
  std::optional<FileContent> result;
  // /proc's files are regular with a size of 0: the size says nothing there,
  // the limit on what is read is what bounds them.
  if (::fstat(fd, &content.info) == 0 && S_ISREG(content.info.st_mode) && size_t(content.info.st_size) <= limit) {
    // Grown as it fills: most files are far below the limit.
    content.bytes.resize(std::min<size_t>(limit + 1, 4096));
    size_t filled = 0;
    bool failed = false;
    for (;;) {
      if (filled == content.bytes.size()) {
        if (filled > limit) break;
        content.bytes.resize(std::min(limit + 1, filled * 2));
      }
      const ssize_t n = ::read(fd, content.bytes.data() + filled, content.bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      filled += size_t(n);
    }
    if (!failed && filled <= limit) {
      content.bytes.resize(filled);
      result = std::move(content);
    }
  }
  return result;
}

}  // namespace qelo::platform::host
