// SPDX-License-Identifier: MIT
#include "audio/dispatch/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace qelo::dispatch {

namespace {
constexpr size_t kThreadNameBytes = 15;
constexpr std::string_view kProgramPrefix = "qelo-audio.";
}  // namespace

std::string threadName(std::string_view role) {
  std::string name = "qelo-" + std::string(role);
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

void nameThisThread(std::string_view role) { pthread_setname_np(pthread_self(), threadName(role).c_str()); }

std::string queueRole(std::string_view label) {
  if (label.substr(0, kProgramPrefix.size()) == kProgramPrefix) label.remove_prefix(kProgramPrefix.size());
  std::string role(label);
  std::replace(role.begin(), role.end(), '.', '-');
  return role;
}

ScopedThreadName::ScopedThreadName(std::string_view role)
    : restore_(pthread_getname_np(pthread_self(), saved_, sizeof saved_) == 0) {
  nameThisThread(role);
}

ScopedThreadName::~ScopedThreadName() {
  if (restore_) pthread_setname_np(pthread_self(), saved_);
}

}  // namespace qelo::dispatch
