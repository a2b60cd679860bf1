// SPDX-License-Identifier: MIT
#pragma once

// A deadline for everything done on one socket by code we cannot give a
// timeout to (xcb waits for the server without one). When the deadline
// passes, the socket is shut down: a call blocked on it returns at once (a
// read sees the end, a write fails) and every later one fails too. A write
// that races the shutdown may raise SIGPIPE, which the program ignores.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qelo::platform::host {

class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches its own duplicate of `socket`, so the socket stays the same one
  // whoever closes the original descriptor, and when. ok() is false when no
  // duplicate could be made; nothing is watched then.
  SocketDeadline(int socket, Clock::time_point deadline);
  // Disarms the deadline and waits for the watcher to end.
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  bool ok() const { return socket_ >= 0; }
  // Whether the deadline passed and the socket was shut down.
  bool expired();

 private:
  void watch(Clock::time_point deadline);

  int socket_ = -1;
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

}  // namespace qelo::platform::host
