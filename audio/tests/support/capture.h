// SPDX-License-Identifier: MIT
#pragma once

// Runs a piece of code with descriptors 1 and 2 (or one of them) pointing at
// unnamed temporary files and returns what was written there. The test's own
// descriptors are back before the result is returned, so assertions made
// afterwards print normally; what an assertion inside `run` prints ends up
// in the capture.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace qelo::testing {

// One descriptor redirected into a temporary file for the object's life.
class FdRedirect {
 public:
  explicit FdRedirect(int target) : target_(target) {
    char path[] = "/tmp/qelo-capture-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(path);
    saved_ = ::dup(target_);
    if (saved_ < 0 || ::dup2(file_, target_) < 0) {
      if (saved_ >= 0) ::close(saved_);
      ::close(file_);
      throw std::runtime_error("redirect failed");
    }
  }
  ~FdRedirect() { restore(); }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

  // Puts the descriptor back; the bytes written meanwhile (nothing on a
  // second call).
  std::string restore() {
    if (saved_ < 0) return {};
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
    std::string bytes;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    ::close(file_);
    file_ = -1;
    return bytes;
  }

 private:
  int target_;
  int file_ = -1;
  int saved_ = -1;
};

struct CapturedOutput {
  std::string out;  // bytes written to descriptor 1
  std::string err;  // bytes written to descriptor 2
};

inline CapturedOutput captureOutput(const std::function<void()>& run) {
  std::fflush(stdout);
  std::fflush(stderr);
  FdRedirect out(STDOUT_FILENO), err(STDERR_FILENO);
  run();
  std::fflush(stdout);
  std::fflush(stderr);
  CapturedOutput captured;
  captured.err = err.restore();
  captured.out = out.restore();
  return captured;
}

// The bytes written to one descriptor (1 or 2); the other one stays the test's.
inline std::string captureFd(int fd, const std::function<void()>& run) {
  std::fflush(stdout);
  std::fflush(stderr);
  FdRedirect redirect(fd);
  run();
  std::fflush(stdout);
  std::fflush(stderr);
  return redirect.restore();
}

}  // namespace qelo::testing
