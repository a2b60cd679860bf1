#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qelo::dispatch {

// A serial work queue on one thread of its own: work items run one at a time,
// in the order they were queued.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs every item queued before the destruction, then joins the thread.
  // Must not be called from the queue itself.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs work on the queue after everything queued before it and waits for it.
  // Calling it from the queue itself would deadlock; it then runs work inline
  // instead, which keeps the order because the queue is busy with the caller.
  void sync(const std::function<void()>& work);

  bool isCurrent() const;
  const std::string& label() const { return label_; }

 private:
  void run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qelo::dispatch
