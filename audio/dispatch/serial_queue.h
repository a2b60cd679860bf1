// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qelo::dispatch {

// A serial work queue on one thread of its own: work items run one at a time,
// in the order they were queued.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs every item queued before the destruction, then joins the thread.
  // Destroyed from its own thread (the last owner let go inside a work item),
  // it lets the thread finish the remaining items on its own instead.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs work on the queue after everything queued before it and waits for it.
  // Called from the queue itself it would deadlock; it then runs work inline
  // instead, which keeps the order because the queue is busy with the caller.
  void sync(const std::function<void()>& work);

  bool isCurrent() const;
  const std::string& label() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the queue object
};

}  // namespace qelo::dispatch
