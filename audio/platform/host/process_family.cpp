// SPDX-License-Identifier: MIT
#include "audio/platform/host/process_family.h"

#include <algorithm>
#include <climits>

namespace qelo::platform::host {

// Ties a family to processes rather than bare pids: familyRoots() records each root's start time,
// and inFamily() checks it again while testing the process, then its ancestors, then its sandbox.
FamilyRoots familyRoots(const std::vector<int32_t>& pids, const ProcessSource& source) {
  FamilyRoots roots;
  for (int32_t pid : pids)
    if (auto id = identityOf(pid, source)) roots.emplace(pid, id->startTime);
  return roots;
}

bool inFamily(const FamilyRoots& roots, int32_t pid, const ProcessSource& source,
              const std::function<std::optional<uint32_t>(int32_t)>& parentOf) {
  auto isRoot = [&](int32_t candidate) {
    auto root = roots.find(candidate);
    if (root == roots.end()) return false;
    auto now = identityOf(candidate, source);
    return now && now->startTime == root->second;
  };
  if (isRoot(pid)) return true;
  int32_t current = pid;
  for (int i = 0; i < 8; ++i) {
    auto parent = parentOf(current);
    // Ends the walk at pid 0 or 1, or at a value the int32_t cast cannot hold.
    if (!parent || *parent < 2 || *parent > uint32_t(INT32_MAX)) break;
    current = int32_t(*parent);
    if (isRoot(current)) return true;
  }
  // isRoot() runs first, so a reused root pid cannot bring in its new owner's sandbox.
  return std::any_of(roots.begin(), roots.end(),
                     [&](const auto& root) { return isRoot(root.first) && sameSandbox(root.first, pid, source); });
}

}  // namespace qelo::platform::host
