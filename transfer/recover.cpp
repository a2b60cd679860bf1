// SPDX-License-Identifier: MIT
#include "digest.h"
#include "file_primitives.h"
#include "operations.h"
#include "request.h"
#include "transfer_conflict.h"

namespace qelo::transfer {

void recover(const nlohmann::json& request, int dirFd, const std::string& name) {
  const auto expected = nullableField(request, "expected");
  const auto desired = nullableField(request, "desired");
  const std::string witness = witnessField(request);
  const bool expectedExecutable = flagField(request, "expectedExecutable");
  const bool desiredExecutable = flagField(request, "desiredExecutable");

  // An interrupted apply can leave the target and the witness as two
  // links of one file, so links are allowed throughout.
  bool targetExecutable = false;
  const auto target = digestAtMode(dirFd, name, /*allowLinks=*/true, &targetExecutable);
  const bool beforeApply = target == expected && (!target || targetExecutable == expectedExecutable);
  const bool afterApply = target == desired && (!target || targetExecutable == desiredExecutable);
  if (!beforeApply && !afterApply) refuse();

  bool witnessExecutable = false;
  std::optional<Bytes> old = readAtMode(dirFd, witness, /*allowLinks=*/true, &witnessExecutable);
  bool oldExecutable = witnessExecutable;
  if (!old && expected) {
    old = readPrivate(stringField(request, "backup"));
    oldExecutable = expectedExecutable;
  } else if (old && !expected) {
    refuse();
  }
  std::optional<std::string> oldDigest;
  if (old) {
    oldDigest = digest(old->view());
    if (oldDigest != expected || oldExecutable != expectedExecutable) refuse();
  }

  if (old ? (target == oldDigest && targetExecutable == oldExecutable) : !target) return;

  // The old content is written and synced before the target is moved, so
  // that only renames remain while the target's name is free.
  std::optional<StagedFile> staged;
  if (old) {
    staged.emplace(dirFd, *old, modeFor(oldExecutable));
    old.reset();
  }

  const std::string aside = ".qelo-recovered-result-" + randomUuid();
  if (target) {
    renameNoReplace(dirFd, name, aside);
    try {
      bool movedExecutable = false;
      const auto moved = digestAtMode(dirFd, aside, /*allowLinks=*/true, &movedExecutable);
      if (!moved || moved != target || movedExecutable != targetExecutable) refuse();
    } catch (...) {
      restoreNoReplace(dirFd, aside, name);
      throw;
    }
  }

  try {
    if (staged) staged->publish(name);
    syncDirectory(dirFd);
  } catch (...) {
    if (target) restoreNoReplace(dirFd, aside, name);
    throw;
  }
}

}  // namespace qelo::transfer
