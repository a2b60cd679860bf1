// SPDX-License-Identifier: MIT
#pragma once

// Captures what a piece of code writes to file descriptors 1 and 2 by putting
// temporary files in their place while it runs. The test's own output is
// restored before any assertion can print.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace qelo::testing {

struct CapturedOutput {
  std::string out;  // bytes written to descriptor 1
  std::string err;  // bytes written to descriptor 2
};

namespace detail {

class FdRedirect {
 public:
  explicit FdRedirect(int target) : target_(target) {
    char path[] = "/tmp/qelo-capture-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("mkstemp");
    ::unlink(path);
    saved_ = ::dup(target_);
    ::dup2(file_, target_);
  }
  ~FdRedirect() { restore(); }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

  std::string restore() {
    if (saved_ < 0) return {};
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(file_, chunk, sizeof chunk, offset)) > 0) {
      text.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
    ::close(file_);
    return text;
  }

 private:
  int target_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace detail

inline CapturedOutput captureOutput(const std::function<void()>& run) {
  std::fflush(stdout);
  std::fflush(stderr);
  detail::FdRedirect out(STDOUT_FILENO), err(STDERR_FILENO);
  run();
  CapturedOutput captured;
  captured.err = err.restore();
  captured.out = out.restore();
  return captured;
}

}  // namespace qelo::testing
