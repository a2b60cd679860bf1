// SPDX-License-Identifier: MIT
#include "audio/platform/server/observer_hub.h"

#include <vector>

namespace qelo::platform::server {

// Keeps handlers in a map under a mutex; a posted notice queues a task that copies the matching
// handlers and runs them unlocked, so a handler may itself add or remove observers.
ObserverHub::ObserverHub() = default;

ObserverToken ObserverHub::add(const std::shared_ptr<InputEngine>& engine, std::function<void()> handler) {
  if (!engine || !handler) return 0;
  std::lock_guard lock(mutex_);
  ObserverToken token = next_++;
  entries_[token] = Entry{engine.get(), engine, std::make_shared<std::function<void()>>(std::move(handler))};
  return token;
}

void ObserverHub::remove(ObserverToken token) {
  // Declared before the lock, so the handler's captures are destroyed with the mutex already free.
  std::shared_ptr<std::function<void()>> released;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  released = std::move(it->second.handler);
  entries_.erase(it);
}

void ObserverHub::post(const InputEngine* engine) {
  queue_.async([this, engine] {
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
      std::lock_guard lock(mutex_);
      // The pointer is only compared; an expired entry cannot match a new engine at the same
      // address.
      for (const auto& [token, e] : entries_)
        if (e.engine == engine && !e.alive.expired()) handlers.push_back(e.handler);
    }
    for (const auto& h : handlers) (*h)();
  });
}

}  // namespace qelo::platform::server
