// SPDX-License-Identifier: MIT
#pragma once

#include "bytes.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qelo::transfer {

inline constexpr std::uint64_t maxFileBytes = 104857600;

// Reads a regular file whole and refuses unless its identity (device, inode,
// size, mode, change and modification time) is the same before and after
// and nothing lies past the size read. `executable` receives whether any
// execute bit was set.
Bytes readFdMode(int fd, bool allowLinks, bool* executable = nullptr);

// As readFdMode, by name relative to a directory without following a
// symbolic link; nullopt when no entry of that name exists.
std::optional<Bytes> readAtMode(int dirFd, const std::string& name, bool allowLinks, bool* executable = nullptr);

// As readAtMode, but only the digest is kept: for files that are verified,
// not copied. Same refusals.
std::optional<std::string> digestAtMode(int dirFd, const std::string& name, bool allowLinks,
                                        bool* executable = nullptr);

// Reads a file the parent handed over by path; it must exist and have a
// single link.
Bytes readPrivate(const std::string& path);

// Writes everything and syncs the file.
void writeAll(int fd, const Bytes& bytes);

// A new file, written and synced in full under a fresh temporary name
// (".qelo-new-" and a UUID) in a directory, so that only a rename remains
// to give it its final name. Removed again unless it was published. The
// directory's descriptor must outlive the object.
class StagedFile {
 public:
  // Mode is set exactly, whatever the file-creation mask.
  StagedFile(int dirFd, const Bytes& bytes, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Moves it to `name` in the same directory, only if no entry of that
  // name exists. Does not sync the directory.
  void publish(const std::string& name);

  const std::string& temporaryName() const { return temporary_; }

 private:
  int dirFd_;
  std::string temporary_;
  bool published_ = false;
};

inline mode_t modeFor(bool executable) { return executable ? 0700 : 0600; }

// Puts the file named `existing` back under `newName` in the same directory
// without replacing anything: changes nothing when `newName` is taken.
// Links where the file system can, so the file keeps both names; moves it
// where it has no hard links (vfat, exfat). Returns the last call's status,
// never throws.
int restoreNoReplace(int dirFd, const std::string& existing, const std::string& newName);

// Atomic rename within one directory that never replaces an entry.
void renameNoReplace(int dirFd, const std::string& from, const std::string& to);

void syncDirectory(int dirFd);

// A random (version 4) UUID, canonical form, upper case.
std::string randomUuid();

namespace detail {
// readFdMode with a hook that runs after the content was read and before it
// is checked for change: lets tests change the file at the worst moment.
Bytes readFdModeObserved(int fd, bool allowLinks, bool* executable, const std::function<void()>& afterRead);
}  // namespace detail

}  // namespace qelo::transfer
