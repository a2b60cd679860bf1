// SPDX-License-Identifier: MIT
#include "audio/platform/server/claimed_process.h"

namespace qelo::platform::server {

void ClaimedProcess::update(bool names, bool sameClaim, const std::function<std::optional<int32_t>()>& resolve) {
  if (!resolved_) {
    hostPid_ = resolve();
    resolved_ = names;
    return;
  }
  // Once resolved, a new claim can only take the process away: a claim the
  // kernel ties to the same process changes nothing, any other leaves the
  // client nobody's, for good.
  if (!hostPid_ || sameClaim || resolve() == hostPid_) return;
  hostPid_.reset();
}

}  // namespace qelo::platform::server
