// SPDX-License-Identifier: MIT
#include "audio/platform/server/claimed_process.h"

namespace qelo::platform::server {

void ClaimedProcess::update(bool names, bool sameClaim, const std::function<std::optional<int32_t>()>& resolve) {
  if (disowned_) return;
  if (!resolved_) {
    hostPid_ = resolve();
    resolved_ = names;
    return;
  }
  if (sameClaim) return;
  // A new claim that the kernel ties to the same process changes nothing.
  if (resolve() == hostPid_) return;
  hostPid_.reset();
  disowned_ = true;
}

}  // namespace qelo::platform::server
