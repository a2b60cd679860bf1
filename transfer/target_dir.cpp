// SPDX-License-Identifier: MIT
#include "target_dir.h"

#include "open_in_mount.h"
#include "transfer_conflict.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace qelo::transfer {

namespace {

// Turns a parsed request into an open descriptor for the target's directory and the target's name.
// The root is opened by path and matched against the request; every further directory is opened
// relative to the descriptor before it.
constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

}  // namespace

std::string decimal(unsigned long long value) {
  // Room for the 20 digits of the largest 64-bit value and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%llu", value);
  return text;
}

TargetDir openTargetDir(const Request& request) {
  UniqueFd current(::open(request.root.c_str(), directoryFlags));
  if (!current.valid()) refuse();
  struct stat root {};
  if (::fstat(current.get(), &root) != 0 || !S_ISDIR(root.st_mode)) refuse();
  // Linux device numbers are unsigned 64-bit; no sign widening applies.
  if (decimal(root.st_dev) != stringField(request.doc, "rootDev")) refuse();
  if (decimal(root.st_ino) != stringField(request.doc, "rootIno")) refuse();

  // For "new/dir/t.txt" this enters new and dir and leaves t.txt alone; a lone name skips the
  // loop.
  for (std::size_t i = 0; i + 1 < request.components.size(); ++i) {
    const char* component = request.components[i].c_str();
    // EEXIST does not tell what the entry is; the open below refuses anything but a real
    // directory.
    if (::mkdirat(current.get(), component, 0700) != 0 && errno != EEXIST) refuse();
    UniqueFd next(openInMount(current.get(), component, directoryFlags));
    if (!next.valid()) refuse();
    current = std::move(next);
  }
  return TargetDir{std::move(current), request.components.back()};
}

}  // namespace qelo::transfer
