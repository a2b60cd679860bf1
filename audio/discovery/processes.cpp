// SPDX-License-Identifier: MIT
#include "audio/discovery/processes.h"

#include <limits>

#include "audio/discovery/properties.h"

namespace qelo::discovery {

namespace {
constexpr int kAncestorLimit = 8;
}

std::optional<platform::ObjectID> processObject(int32_t pid) {
  // The pid travels as the qualifier's raw bytes; starting from kNoObject makes a read that writes
  // nothing count as absent.
  auto id = readValue<platform::ObjectID>(platform::kSystemObject, platform::kTranslatePidToProcess,
                                          platform::kNoObject, std::as_bytes(std::span(&pid, 1)));
  if (!id || *id == platform::kNoObject) return std::nullopt;
  return id;
}

std::optional<int32_t> parentPid(int32_t pid) {
  auto raw = platform::current().parentPid(pid);
  if (!raw) return std::nullopt;
  // Checked before the cast: 2147483648 would turn negative.
  if (*raw < 2 || *raw > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(*raw);
}

std::optional<std::string> executableName(int32_t pid) {
  auto& p = platform::current();
  if (auto path = p.executablePath(pid); path && !path->empty()) {
    auto slash = path->find_last_of('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
  }
  if (auto name = p.processName(pid); name && !name->empty()) return name;
  return std::nullopt;
}

std::optional<int32_t> findAncestor(int32_t pid, const std::function<bool(int32_t)>& matches) {
  int32_t current = pid;
  // The limit also ends the walk should the parent links form a loop.
  for (int i = 0; i < kAncestorLimit; ++i) {
    auto parent = parentPid(current);
    if (!parent) return std::nullopt;
    if (matches(*parent)) return parent;
    current = *parent;
  }
  return std::nullopt;
}

}  // namespace qelo::discovery
