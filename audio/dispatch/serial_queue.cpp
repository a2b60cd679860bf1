#include "audio/dispatch/serial_queue.h"

#include <pthread.h>

namespace qelo::dispatch {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  // Notify under the lock: once the item has run, the queue may be destroyed
  // by whoever waited for it, and the notify must not touch it afterwards.
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(work));
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
  // Thread names are limited to 15 bytes; the tail of the label is the telling part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, and everything queued has run
    auto work = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release captures outside the lock, before the next item
    lock.lock();
  }
}

}  // namespace qelo::dispatch
