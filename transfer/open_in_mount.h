// SPDX-License-Identifier: MIT
#pragma once

namespace qelo::transfer {

// Opens one name in a directory only if reaching it follows no symbolic
// link and crosses no mount point, bind mounts of the same file system
// included. Returns the descriptor, or -1 with errno set (ENOENT when the
// name does not exist, EXDEV for a mount point, ELOOP for a link).
int openInMount(int dirFd, const char* name, int flags);

}  // namespace qelo::transfer
