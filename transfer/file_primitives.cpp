// SPDX-License-Identifier: MIT
#include "file_primitives.h"

#include "digest.h"
#include "open_in_mount.h"
#include "transfer_conflict.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qelo::transfer {

namespace {

// O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
// test on the open descriptor then refuses it.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t hashChunkBytes = 1 << 20;

// Checks the open descriptor, not the name, so the file judged is the one that will be read. The
// result also supplies the size to read and the state that checkUnchanged() compares with
// afterwards.
struct stat identityBeforeRead(int fd, bool allowLinks) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse();
  if (!S_ISREG(st.st_mode)) refuse();
  if (!allowLinks && st.st_nlink != 1) refuse();
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxFileBytes) refuse();
  return st;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file counts as read only if nothing lies past the bytes read and its
// identity did not move while they were read.
void checkUnchanged(int fd, const struct stat& before) {
  unsigned char probe;
  // The read position is at the expected end here, so anything but 0 means that the file grew or
  // the read failed.
  if (::read(fd, &probe, 1) != 0) refuse();
  struct stat after {};
  if (::fstat(fd, &after) != 0) refuse();
  // Size alone would miss an overwrite of equal length; the change and modification times are
  // there to show it.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mode != before.st_mode || !sameTime(after.st_ctim, before.st_ctim) ||
      !sameTime(after.st_mtim, before.st_mtim)) {
    refuse();
  }
}

// A short read is accepted and continued; an empty read (the file ended
// early) or an error refuses. EINTR is not retried: nothing here installs a
// signal handler, so it does not happen.
void readExactly(int fd, unsigned char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n <= 0) refuse();
    got += static_cast<std::size_t>(n);
  }
}

// One execute bit of the three is enough: 0710 counts as executable, 0640 does not.
bool executableOf(const struct stat& st) { return (st.st_mode & 0111) != 0; }

// Only ENOENT counts as absent, reported through the flag with an invalid descriptor. Every other
// failure to open refuses, so callers never mistake an unreadable file for a missing one.
UniqueFd openForRead(int dirFd, const std::string& name, bool& absent) {
  UniqueFd fd(openInMount(dirFd, name.c_str(), readFlags));
  absent = false;
  if (!fd.valid()) {
    if (errno == ENOENT) {
      absent = true;
      return fd;
    }
    refuse();
  }
  return fd;
}

}  // namespace

Bytes detail::readFdModeObserved(int fd, bool allowLinks, bool* executable, const std::function<void()>& afterRead) {
  const struct stat before = identityBeforeRead(fd, allowLinks);
  Bytes bytes(static_cast<std::size_t>(before.st_size));
  readExactly(fd, bytes.data(), bytes.size());
  // The hook runs between the last content read and the check, so a change made in it to the
  // file's size, mode or times is refused.
  if (afterRead) afterRead();
  checkUnchanged(fd, before);
  if (executable != nullptr) *executable = executableOf(before);
  return bytes;
}

Bytes readFdMode(int fd, bool allowLinks, bool* executable) {
  return detail::readFdModeObserved(fd, allowLinks, executable, {});
}

std::optional<Bytes> readAtMode(int dirFd, const std::string& name, bool allowLinks, bool* executable) {
  bool absent = false;
  UniqueFd fd = openForRead(dirFd, name, absent);
  if (absent) return std::nullopt;
  return readFdMode(fd.get(), allowLinks, executable);
}

// Gives the digest under the same checks as readAtMode(), but holds at most one chunk of the
// content in memory.
std::optional<std::string> digestAtMode(int dirFd, const std::string& name, bool allowLinks, bool* executable) {
  bool absent = false;
  UniqueFd fd = openForRead(dirFd, name, absent);
  if (absent) return std::nullopt;
  const struct stat before = identityBeforeRead(fd.get(), allowLinks);
  auto remaining = static_cast<std::size_t>(before.st_size);
  std::vector<unsigned char> chunk(std::min(remaining, hashChunkBytes));
  Sha256 sha;
  while (remaining > 0) {
    // A file of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. An empty file has an empty chunk and
    // skips the loop.
    const std::size_t want = std::min(remaining, chunk.size());
    readExactly(fd.get(), chunk.data(), want);
    sha.update(chunk.data(), want);
    remaining -= want;
  }
  // The digest is returned only after this check, since the chunks could otherwise come from
  // different states of the file.
  checkUnchanged(fd.get(), before);
  if (executable != nullptr) *executable = executableOf(before);
  return sha.hex();
}

Bytes readPrivate(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), readFlags));
  if (!fd.valid()) refuse();
  return readFdMode(fd.get(), /*allowLinks=*/false);
}

void writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) refuse();
    done += static_cast<std::size_t>(n);
  }
  // The content is synced before the caller can publish the name, so that a crash does not leave
  // the final name on unwritten data.
  if (::fsync(fd) != 0) refuse();
}

// The descriptor is closed when the constructor ends, but dirFd is only borrowed: it must stay
// open until this object has been published or destroyed.
StagedFile::StagedFile(int dirFd, const Bytes& bytes, mode_t mode)
    : dirFd_(dirFd), temporary_(".qelo-new-" + randomUuid()) {
  UniqueFd fd(::openat(dirFd, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) refuse();
  try {
    // The mode given to openat is reduced by the umask; fchmod sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) refuse();
    writeAll(fd.get(), bytes);
  } catch (...) {
    // The destructor will not run after a throw from here, so the temporary file is removed by
    // hand.
    fd.reset();
    ::unlinkat(dirFd, temporary_.c_str(), 0);
    throw;
  }
}

StagedFile::~StagedFile() {
  if (!published_) ::unlinkat(dirFd_, temporary_.c_str(), 0);
}

void StagedFile::publish(const std::string& name) {
  renameNoReplace(dirFd_, temporary_, name);
  // Set only once the rename has succeeded; if it throws, the destructor still removes the
  // temporary name.
  published_ = true;
}

// Gives the file its name back without overwriting what may have taken that name since. It reports
// failure by -1 instead of throwing, so a caller can use it in a catch block and rethrow the first
// error. After a successful link both names refer to the file; after the rename only newName does.
int restoreNoReplace(int dirFd, const std::string& existing, const std::string& newName) {
  if (::linkat(dirFd, existing.c_str(), dirFd, newName.c_str(), 0) == 0) return 0;
  // The name is taken, so the rename would fail as well. Other errors, such as a file system
  // without hard links, go on to it.
  if (errno == EEXIST) return -1;
  return ::renameat2(dirFd, existing.c_str(), dirFd, newName.c_str(), RENAME_NOREPLACE);
}

void renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  // A file system without RENAME_NOREPLACE answers EINVAL; that refuses
  // like every other failure, never falling back to a replacing rename.
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) != 0) refuse();
}

// A rename changes the directory, so syncing the file alone does not make its new name durable.
void syncDirectory(int dirFd) {
  if (::fsync(dirFd) != 0) refuse();
}

std::string randomUuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters of text and the terminating null.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace qelo::transfer
