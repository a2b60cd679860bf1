// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "audio/dispatch/serial_queue.h"
#include "audio/platform/platform.h"

namespace qelo::platform::server {

// Configuration-change observers, shared by the platform and its engines
// (which may outlive it). Handlers run on the hub's own thread, the thread
// that posts the notice, never on the audio server's loop thread.
class ObserverHub {
 public:
  ObserverHub();
  ObserverToken add(const std::shared_ptr<InputEngine>& engine, std::function<void()> handler);
  void remove(ObserverToken token);
  // Runs, on the hub's thread, the handlers registered for engine by then.
  void post(const InputEngine* engine);

 private:
  struct Entry {
    const InputEngine* engine;
    std::weak_ptr<InputEngine> alive;
    std::shared_ptr<std::function<void()>> handler;
  };
  std::mutex mutex_;
  ObserverToken next_ = 1;
  std::map<ObserverToken, Entry> entries_;
  dispatch::SerialQueue queue_{"qelo-audio.mic-notice"};
};

}  // namespace qelo::platform::server
