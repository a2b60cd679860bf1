// SPDX-License-Identifier: MIT
#include "audio/dispatch/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/dispatch/thread_name.h"

namespace qelo::dispatch {

struct SerialQueue::State {
  explicit State(std::string l) : label(std::move(l)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> items;
  bool stopping = false;
  std::thread thread;
};

namespace {

void run(const std::shared_ptr<SerialQueue::State>& s) {
  nameThisThread(queueRole(s->label));
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->stopping || !s->items.empty(); });
    if (s->items.empty()) return;  // stopping, and everything queued has run
    auto work = std::move(s->items.front());
    s->items.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release captures outside the lock, before the next item
    lock.lock();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  state_->thread = std::thread([s = state_] { run(s); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (isCurrent()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  // Notify under the lock: once the item has run, the queue may be destroyed
  // by whoever waited for it, and the notify must not touch it afterwards.
  std::lock_guard lock(state_->mutex);
  state_->items.push_back(std::move(work));
  state_->wake.notify_one();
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

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->thread.get_id(); }

const std::string& SerialQueue::label() const { return state_->label; }

}  // namespace qelo::dispatch
