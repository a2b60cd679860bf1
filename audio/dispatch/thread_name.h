// SPDX-License-Identifier: MIT
#pragma once

// Thread names as ps -L, top -H and a debugger show them: the kernel keeps
// 15 bytes, so each is "qelo-" and a short word for the thread's work.

#include <string>
#include <string_view>

namespace qelo::dispatch {

// "qelo-" + role, cut to the 15 bytes a thread name holds.
std::string threadName(std::string_view role);

// Names the calling thread after its role.
void nameThisThread(std::string_view role);

// The role of a queue's thread: its label less the program's "qelo-audio."
// prefix, dots as dashes ("qelo-audio.control" runs on "qelo-control").
std::string queueRole(std::string_view label);

// Renames the calling thread for as long as it lives, then gives it its name
// back. A new thread starts with the name of the thread that made it: a
// library thread that nobody names is named through its creator.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view role);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char saved_[16] = {};
  bool restore_ = false;
};

}  // namespace qelo::dispatch
