// SPDX-License-Identifier: MIT
#include "tools/qelo-record/wav_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace qelo::record {

static_assert(std::endian::native == std::endian::little, "samples are written in host order");

namespace {

void put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// pwrite may take fewer bytes than asked, so pointer and offset move on together; a call
// interrupted by a signal is repeated.
bool writeAllAt(int fd, const void* data, size_t n, off_t at) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// A stream's reader may be slow or may have stopped for good. Each piece is
// written only once poll says there is room for it (a pipe then takes up to
// PIPE_BUF bytes without blocking), so that while the reader takes nothing
// giveUp can be asked, with how long that has lasted, whether to wait on.
bool writeStream(int fd, const void* data, size_t n, const WavFile::GiveUp& giveUp) {
  auto* p = static_cast<const unsigned char*>(data);
  auto since = std::chrono::steady_clock::now();
  while (n > 0) {
    if (giveUp) {
      pollfd out{fd, POLLOUT, 0};
      const int ready = ::poll(&out, 1, 100);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) {
        const auto stalled = std::chrono::steady_clock::now() - since;
        if (giveUp(std::chrono::duration_cast<std::chrono::milliseconds>(stalled))) {
          errno = EAGAIN;
          return false;
        }
        continue;
      }
    }
    // Ready, or an error or hang-up that the write reports.
    ssize_t w = ::write(fd, p, giveUp ? std::min<size_t>(n, PIPE_BUF) : n);
    if (w < 0) {
      // EAGAIN: a descriptor that someone made non-blocking; poll waits for room.
      if (errno == EINTR || (giveUp && errno == EAGAIN)) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    since = std::chrono::steady_clock::now();
  }
  return true;
}

// Sizes can be patched in place only in a regular file written from its start
// (pwrite on a descriptor opened for appending appends).
bool rewritable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::fcntl(fd, F_GETFL) & O_APPEND) return false;
  return ::lseek(fd, 0, SEEK_CUR) == 0;
}

// O_EXCL: only a file that this call creates is opened, so whatever already
// has the name (a link, a FIFO, a device, someone's file) is never opened.
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::optional<std::string> refusalOf(const struct stat& st, bool replace) {
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "something else";
    return std::string("it is ") + kind + ", not a regular file (-o - writes to standard output)";
  }
  if (replace) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link has that name (--force replaces the link, not what it points to)";
  return "the file exists (--force replaces it)";
}

// A new file beside name, under a name no one else uses; -1 with errno set.
int createTemporary(int dir, const std::string& name, std::string& temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r))
      r = uint64_t(::getpid()) << 32 ^ uint64_t(::time(nullptr)) ^ uint64_t(attempt);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(r));
    // Short enough for NAME_MAX whatever the name's length.
    temporary.assign(1, '.');
    temporary.append(name, 0, 200);
    temporary.append(suffix);
    const int fd = ::openat(dir, temporary.c_str(), kCreate, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

WavFile::~WavFile() {
  if (!temporaryName_.empty()) discard();  // opened to replace, never put in place
  close();
  closeDirectory();
}

std::optional<std::string> WavFile::refusal(const std::string& path, bool replace) {
  if (path == "-") {
    if (::isatty(STDOUT_FILENO)) return "standard output is a terminal (redirect it, or name a file)";
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return refusalOf(st, replace);
}

bool WavFile::open(const std::string& path, uint16_t channels, bool replace, std::string& error) {
  close();
  closeDirectory();
  created_ = false;
  temporaryName_.clear();
  path_ = path;
  if (path == "-") {
    if (auto why = refusal(path, replace)) {
      error = *why;
      return false;
    }
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
  } else {
    const std::filesystem::path p(path);
    name_ = p.filename().string();
    if (name_.empty()) {
      error = "it names a directory";
      return false;
    }
    // The directory stays open, so that the rename and a removal happen
    // in it, whatever becomes of the path to it meanwhile.
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0 && errno == EACCES) dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
      error = std::strerror(errno);
      return false;
    }
    fd_ = ::openat(dirFd_, name_.c_str(), kCreate, 0644);
    if (fd_ < 0 && errno == EEXIST) {
      struct stat st {};
      std::optional<std::string> why;
      if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        why = refusalOf(st, replace);
      } else if (!replace) {
        why = "something had that name a moment ago (try again)";
      }
      if (why) {
        error = *why;
        closeDirectory();
        return false;
      }
      fd_ = createTemporary(dirFd_, name_, temporaryName_);
      if (fd_ < 0) temporaryName_.clear();
    }
    if (fd_ < 0) {
      error = std::strerror(errno);
      closeDirectory();
      return false;
    }
    ownsFd_ = true;
    created_ = true;
    struct stat st {};
    ::fstat(fd_, &st);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  seekable_ = rewritable(fd_);
  channels_ = channels;
  dataBytes_ = 0;
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, seekable_ ? 36 : 0xFFFFFFFF);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, channels);
  put32(h + 24, kSampleRate);
  put32(h + 28, kSampleRate * channels * 2);
  put16(h + 32, uint16_t(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, seekable_ ? 0 : 0xFFFFFFFF);
  if (!(seekable_ ? writeAllAt(fd_, h, sizeof h, 0) : writeStream(fd_, h, sizeof h, giveUp_))) {
    error = std::strerror(errno);
    discard();
    return false;
  }
  return true;
}

bool WavFile::commit(std::string& error) {
  if (temporaryName_.empty()) return true;
  // What has the name now goes, whatever it is (a directory excepted, which
  // rename refuses): a link is replaced, never followed.
  if (::renameat(dirFd_, temporaryName_.c_str(), dirFd_, name_.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  temporaryName_.clear();
  return true;
}

bool WavFile::append(std::span<const int16_t> samples) {
  if (fd_ < 0) return false;
  const uint64_t bytes = samples.size_bytes();
  if (seekable_ && dataBytes_ + bytes > kMaxDataBytes) return false;
  if (!seekable_) {
    // A partial write cannot be taken back; the stream ends there.
    if (!writeStream(fd_, samples.data(), bytes, giveUp_)) return false;
    dataBytes_ += bytes;
    return true;
  }
  if (!writeAllAt(fd_, samples.data(), bytes, off_t(44 + dataBytes_))) {
    // A partial write is cut off again so the sizes stay true.
    [[maybe_unused]] int r = ::ftruncate(fd_, off_t(44 + dataBytes_));
    return false;
  }
  dataBytes_ += bytes;
  return patchSizes();
}

bool WavFile::patchSizes() {
  unsigned char riff[4], data[4];
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 32000 data bytes give 32036.
  // The limit in append() keeps this sum within 32 bits.
  put32(riff, uint32_t(36 + dataBytes_));
  put32(data, uint32_t(dataBytes_));
  return writeAllAt(fd_, riff, 4, 4) && writeAllAt(fd_, data, 4, 40);
}

void WavFile::close() {
  if (fd_ < 0) return;
  if (seekable_) ::fsync(fd_);
  if (ownsFd_) ::close(fd_);
  fd_ = -1;
  // The new name too (an error where the directory could only be opened as a path).
  if (created_ && dirFd_ >= 0) ::fsync(dirFd_);
}

void WavFile::discard() {
  close();
  if (created_ && dirFd_ >= 0) {
    // Only our own file: the name may have been given to another since.
    const std::string& name = temporaryName_.empty() ? name_ : temporaryName_;
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlinkat(dirFd_, name.c_str(), 0);
  }
  created_ = false;
  temporaryName_.clear();
  closeDirectory();
}

void WavFile::closeDirectory() {
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

}  // namespace qelo::record
