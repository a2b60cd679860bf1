// SPDX-License-Identifier: MIT
#include "open_in_mount.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qelo::transfer {

// Comparing device numbers cannot tell a bind mount of the same file system
// from the directory it shows; only the kernel's resolver can refuse it on
// the very open that yields the descriptor. A kernel without openat2 answers
// ENOSYS, which every caller refuses: no other answer keeps the promise.
int openInMount(int dirFd, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, name, &how, sizeof how));
}

}  // namespace qelo::transfer
