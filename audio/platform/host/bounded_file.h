// SPDX-License-Identifier: MIT
#pragma once

// Reading files that other programs put where we look (/proc, sandbox
// instance folders): whoever wrote them may have left a FIFO that never
// answers, a link to an endless device or a file of any size in their place.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace qelo::platform::host {

struct FileContent {
  std::string bytes;
  struct stat info {};  // of the file read, not of whatever its name points to later
};

// The whole of the regular file `name` (relative to the directory `dirfd`,
// or AT_FDCWD), when it holds at most `limit` bytes. Absent when the name is
// a link, anything but a regular file, larger than the limit (also one that
// grows past it while it is read), or cannot be opened without waiting. Never
// blocks and never reads more than limit + 1 bytes.
std::optional<FileContent> readRegularFile(int dirfd, const char* name, size_t limit);

}  // namespace qelo::platform::host
