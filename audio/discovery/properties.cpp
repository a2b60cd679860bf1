// SPDX-License-Identifier: MIT
#include "audio/discovery/properties.h"

namespace qelo::discovery {

platform::PropertyAddress address(platform::Selector selector) {
  return {selector, platform::kScopeGlobal, platform::kElementMain};
}

std::optional<std::string> readString(platform::ObjectID object, platform::Selector selector) {
  // Starts absent, so a successful call that sets nothing also yields no value.
  std::optional<std::string> value;
  if (platform::current().getPropertyString(object, address(selector), value) != platform::kNoError) {
    return std::nullopt;
  }
  return value;
}

}  // namespace qelo::discovery
