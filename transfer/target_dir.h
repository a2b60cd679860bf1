// SPDX-License-Identifier: MIT
#pragma once

#include "request.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <string>

namespace qelo::transfer {

struct TargetDir {
  UniqueFd dir;      // the target's directory
  std::string name;  // the target's name in it
};

// Opens the root, proves it is the directory the parent measured
// ("rootDev"/"rootIno"), and walks down to the target's directory, creating
// missing directories. Never follows a symbolic link, never leaves the
// root's mount.
TargetDir openTargetDir(const Request& request);

std::string decimal(unsigned long long value);

}  // namespace qelo::transfer
