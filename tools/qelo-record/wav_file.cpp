// SPDX-License-Identifier: MIT
#include "tools/qelo-record/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace qelo::record {

static_assert(std::endian::native == std::endian::little, "samples are written in host order");

namespace {

void put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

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

bool writeAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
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

}  // namespace

WavFile::~WavFile() { close(); }

bool WavFile::open(const std::string& path, uint16_t channels, bool replace, std::string& error) {
  close();
  created_ = false;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
  } else {
    ownsFd_ = true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      } else if (replace) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      } else {
        error = "the file exists (--force replaces it)";
        return false;
      }
    }
    if (fd_ < 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  seekable_ = rewritable(fd_);
  channels_ = channels;
  dataBytes_ = 0;
  path_ = path;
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
  if (!(seekable_ ? writeAllAt(fd_, h, sizeof h, 0) : writeAll(fd_, h, sizeof h))) {
    error = std::strerror(errno);
    discard();
    return false;
  }
  return true;
}

bool WavFile::append(std::span<const int16_t> samples) {
  if (fd_ < 0) return false;
  const uint64_t bytes = samples.size_bytes();
  if (seekable_ && dataBytes_ + bytes > kMaxDataBytes) return false;
  if (!seekable_) {
    // A partial write cannot be taken back; the stream ends there.
    if (!writeAll(fd_, samples.data(), bytes)) return false;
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
  put32(riff, uint32_t(36 + dataBytes_));
  put32(data, uint32_t(dataBytes_));
  return writeAllAt(fd_, riff, 4, 4) && writeAllAt(fd_, data, 4, 40);
}

void WavFile::close() {
  if (fd_ < 0) return;
  if (seekable_) ::fsync(fd_);
  if (ownsFd_) ::close(fd_);
  fd_ = -1;
}

void WavFile::discard() {
  close();
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

}  // namespace qelo::record
