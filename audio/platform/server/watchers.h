// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qelo::platform::server {

// What a sound server's mirror saw change.
enum class Change { graph, defaults, lost };

using Watcher = std::function<void(Change)>;

// The watchers of a server's mirror. Guarded by the server's lock; a watcher
// may add or remove watchers while it runs.
class Watchers {
 public:
  uint64_t add(Watcher watcher);
  void remove(uint64_t token);
  // Runs every watcher registered when the call began.
  void notify(Change change);
  void clear() { watchers_.clear(); }

 private:
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers_;
};

}  // namespace qelo::platform::server
