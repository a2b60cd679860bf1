// SPDX-License-Identifier: MIT
#pragma once

// How a backend hands out a property: the rules of the interface's property
// reads (the address, the pid qualifier, a short buffer), written once for
// every backend that models them.

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::platform {

// A property's whole value, before it is handed out.
struct PropertyValue {
  std::vector<std::byte> bytes;
  bool isArray = false;  // of 32-bit elements: a short buffer gets whole elements
};

template <typename T>
PropertyValue scalarValue(const T& v) {
  PropertyValue value;
  value.bytes.resize(sizeof(T));
  std::memcpy(value.bytes.data(), &v, sizeof(T));
  return value;
}

PropertyValue objectList(std::span<const ObjectID> ids);

// Properties live at scope 'glob', element 0 only.
bool isMainAddress(const PropertyAddress& address);

// The pid an 'id2p' read names; absent when the qualifier is not 4 bytes.
std::optional<int32_t> pidQualifier(std::span<const std::byte> qualifier);

// Writes value into data as getPropertyData does: at most data.size() bytes
// (the incoming ioSize is not looked at), ioSize set to the bytes written; an
// array is cut to whole elements, a scalar that does not fit fails with
// kStatusBadSize and writes nothing.
Status copyValue(const PropertyValue& value, uint32_t& ioSize, std::span<std::byte> data);

}  // namespace qelo::platform
