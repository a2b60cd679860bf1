// SPDX-License-Identifier: MIT
#pragma once

// Runs a piece of code with one descriptor (1 or 2) pointing at an unnamed
// temporary file and returns the bytes written to it. The descriptor is
// restored before returning, so assertions made afterwards print normally;
// assertions inside `run` would end up in the file.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace qelo::testing {

inline std::string captureFd(int fd, const std::function<void()>& run) {
  fflush(stdout);
  fflush(stderr);
  char path[] = "/tmp/qelo-fd-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  const int saved = ::dup(fd);
  if (saved < 0 || ::dup2(file, fd) < 0) throw std::runtime_error("redirect failed");
  try {
    run();
  } catch (...) {
    ::dup2(saved, fd);
    ::close(saved);
    ::close(file);
    throw;
  }
  ::dup2(saved, fd);
  ::close(saved);
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file, chunk, sizeof chunk, at);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  ::close(file);
  return bytes;
}

}  // namespace qelo::testing
