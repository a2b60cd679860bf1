// SPDX-License-Identifier: MIT
#include "audio/platform/property_value.h"

namespace qelo::platform {

// Turns property values into raw bytes and back, by memcpy since a byte span promises no
// alignment. The isArray mark set here is what lets copyValue shorten a list instead of failing.
PropertyValue objectList(std::span<const ObjectID> ids) {
  PropertyValue value;
  value.isArray = true;
  value.bytes.resize(ids.size_bytes());
  if (!ids.empty()) std::memcpy(value.bytes.data(), ids.data(), ids.size_bytes());
  return value;
}

bool isMainAddress(const PropertyAddress& address) {
  return address.scope == kScopeGlobal && address.element == kElementMain;
}

std::optional<int32_t> pidQualifier(std::span<const std::byte> qualifier) {
  if (qualifier.size() != sizeof(int32_t)) return std::nullopt;
  int32_t pid = 0;
  std::memcpy(&pid, qualifier.data(), sizeof pid);
  return pid;
}

Status copyValue(const PropertyValue& value, uint32_t& ioSize, std::span<std::byte> data) {
  ioSize = 0;
  size_t n = value.bytes.size();
  if (data.size() < n) {
    if (!value.isArray) return kStatusBadSize;
    // A 10-byte buffer for three ids gets two of them: 8 bytes, reported in ioSize with kNoError.
    n = data.size() / sizeof(uint32_t) * sizeof(uint32_t);
  }
  if (n > 0) std::memcpy(data.data(), value.bytes.data(), n);  // an empty span may have no address
  ioSize = uint32_t(n);
  return kNoError;
}

}  // namespace qelo::platform
