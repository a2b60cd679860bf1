// SPDX-License-Identifier: MIT
#pragma once

// Property reads through the platform interface, as the logic makes them,
// for the tests that drive a backend directly.

#include <optional>
#include <span>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::testing {

inline platform::PropertyAddress addr(platform::Selector s) {
  return platform::PropertyAddress{s, platform::kScopeGlobal, platform::kElementMain};
}

// The process objects; empty when the list cannot be read.
inline std::vector<platform::ObjectID> processList(platform::Platform& p) {
  using namespace platform;
  uint32_t size = 0;
  if (p.getPropertyDataSize(kSystemObject, addr(kProcessObjectList), {}, size) != kNoError) return {};
  std::vector<ObjectID> ids(size / sizeof(ObjectID));
  uint32_t io = size;
  if (p.getPropertyData(kSystemObject, addr(kProcessObjectList), {}, io, std::as_writable_bytes(std::span(ids))) !=
      kNoError)
    return {};
  ids.resize(io / sizeof(ObjectID));
  return ids;
}

// The process object of a pid; kNoObject when there is none.
inline platform::ObjectID objectOf(platform::Platform& p, int32_t pid) {
  using namespace platform;
  ObjectID id = kNoObject;
  uint32_t io = sizeof id;
  p.getPropertyData(kSystemObject, addr(kTranslatePidToProcess), std::as_bytes(std::span(&pid, 1)), io,
                    std::as_writable_bytes(std::span(&id, 1)));
  return id;
}

// A fixed-size property; nullopt when the read fails or gives another size.
template <typename T>
std::optional<T> read(platform::Platform& p, platform::ObjectID object, platform::Selector s) {
  T v{};
  uint32_t io = sizeof v;
  if (p.getPropertyData(object, addr(s), {}, io, std::as_writable_bytes(std::span(&v, 1))) != platform::kNoError ||
      io != sizeof v)
    return std::nullopt;
  return v;
}

}  // namespace qelo::testing
