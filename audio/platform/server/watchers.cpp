// SPDX-License-Identifier: MIT
#include "audio/platform/server/watchers.h"

#include <vector>

namespace qelo::platform::server {

// Keeps callbacks in a map under rising tokens, so notify runs them in the order they were added.
uint64_t Watchers::add(Watcher watcher) {
  uint64_t token = next_++;
  watchers_[token] = std::make_shared<Watcher>(std::move(watcher));
  return token;
}

void Watchers::remove(uint64_t token) { watchers_.erase(token); }

void Watchers::notify(Change change) {
  // The copied pointers let a watcher change the map, or remove itself, mid-run.
  std::vector<std::shared_ptr<Watcher>> current;
  for (const auto& [token, w] : watchers_) current.push_back(w);
  for (const auto& w : current) (*w)(change);
}

}  // namespace qelo::platform::server
