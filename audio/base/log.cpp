// SPDX-License-Identifier: MIT
#include "audio/base/log.h"

#include <unistd.h>

namespace qelo::base {

void log(const std::string& message) {
  std::string line = "qelo-audio: " + message + "\n";
  // One write request; a short or failed write to standard error is not retried.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace qelo::base
