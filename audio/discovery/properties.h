// SPDX-License-Identifier: MIT
#pragma once

// Small readers of audio-object properties. Every read uses the global scope and
// the main element; a failed read counts as an absent value.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/platform/platform.h"

namespace qelo::discovery {

platform::PropertyAddress address(platform::Selector selector);

// The property's value as an array of T; empty on any failure.
template <typename T>
std::vector<T> readArray(platform::ObjectID object, platform::Selector selector) {
  auto& p = platform::current();
  const auto addr = address(selector);
  uint32_t size = 0;
  if (p.getPropertyDataSize(object, addr, {}, size) != platform::kNoError || size == 0) return {};
  std::vector<T> buffer(size / sizeof(T) + (size % sizeof(T) ? 1 : 0));
  uint32_t ioSize = size;
  auto bytes = std::as_writable_bytes(std::span(buffer)).first(size);
  if (p.getPropertyData(object, addr, {}, ioSize, bytes) != platform::kNoError) return {};
  buffer.resize(size / sizeof(T));  // the count follows the announced size, remainder dropped
  return buffer;
}

// The property's value read over initial; absent when the read fails. A read
// that succeeds without writing leaves initial, which callers choose to reject.
template <typename T>
std::optional<T> readValue(platform::ObjectID object, platform::Selector selector, T initial,
                           std::span<const std::byte> qualifier = {}) {
  uint32_t ioSize = sizeof(T);
  if (platform::current().getPropertyData(object, address(selector), qualifier, ioSize,
                                          std::as_writable_bytes(std::span(&initial, 1))) != platform::kNoError) {
    return std::nullopt;
  }
  return initial;
}

std::optional<std::string> readString(platform::ObjectID object, platform::Selector selector);

}  // namespace qelo::discovery
