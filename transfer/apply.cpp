// SPDX-License-Identifier: MIT
#include "digest.h"
#include "file_primitives.h"
#include "operations.h"
#include "request.h"
#include "transfer_conflict.h"
#include "unique_fd.h"

#include <fcntl.h>

namespace qelo::transfer {

namespace {

// The private copy of the old content, complete and synced under a
// temporary name in the backup's directory until it is published: a crash
// while it is written never leaves a partial file under the backup's name.
class Backup {
 public:
  Backup(const std::string& path, const Bytes& content)
      : dir_(openDirectoryOf(path)), name_(path.substr(path.rfind('/') + 1)), staged_(dir_.get(), content, 0600) {}

  void publish() {
    staged_.publish(name_);
    syncDirectory(dir_.get());
  }

 private:
  // A bare file name has no directory part and is refused: the parent is
  // expected to name the backup by a full path.
  static UniqueFd openDirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) refuse();
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) refuse();
    return fd;
  }

  UniqueFd dir_;
  std::string name_;
  StagedFile staged_;
};

}  // namespace

void apply(const nlohmann::json& request, int dirFd, const std::string& name) {
  const auto expected = nullableField(request, "expected");
  const auto desired = nullableField(request, "desired");
  const std::string witness = witnessField(request);
  const bool expectedExecutable = flagField(request, "expectedExecutable");

  bool targetExecutable = false;
  std::optional<Bytes> old = readAtMode(dirFd, name, /*allowLinks=*/false, &targetExecutable);
  if ((old ? std::optional<std::string>(digest(old->view())) : std::nullopt) != expected) refuse();
  if (old && targetExecutable != expectedExecutable) refuse();

  // Everything slow happens before the target is touched: both new files
  // are written and synced under temporary names, so that only renames
  // remain between parking the old file and installing the new one. Each
  // content is dropped once written, so one file at a time is in memory.
  std::optional<Backup> backup;
  if (old) {
    backup.emplace(stringField(request, "backup"), *old);
    old.reset();
  }
  std::optional<StagedFile> fresh;
  if (desired) {
    const Bytes content = readPrivate(stringField(request, "blob"));
    if (digest(content.view()) != *desired) refuse();
    fresh.emplace(dirFd, content, modeFor(flagField(request, "desiredExecutable")));
  }

  if (backup) {
    backup->publish();
    renameNoReplace(dirFd, name, witness);
    try {
      // Whatever stood under the target's name at the rename is what
      // moved; it must still be the file that was checked.
      bool witnessExecutable = false;
      const auto moved = digestAtMode(dirFd, witness, /*allowLinks=*/false, &witnessExecutable);
      if (!moved || moved != expected || witnessExecutable != expectedExecutable) refuse();
    } catch (...) {
      restoreNoReplace(dirFd, witness, name);
      throw;
    }
  }

  try {
    if (fresh) fresh->publish(name);
    syncDirectory(dirFd);
  } catch (...) {
    if (backup) restoreNoReplace(dirFd, witness, name);
    throw;
  }
}

}  // namespace qelo::transfer
