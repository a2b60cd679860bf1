// SPDX-License-Identifier: MIT
#include "audio/platform/host/socket_deadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace qelo::platform::host {

SocketDeadline::SocketDeadline(int socket, Clock::time_point deadline) {
  socket_ = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (socket_ < 0) return;
  try {
    watcher_ = std::thread([this, deadline] { watch(deadline); });
  } catch (const std::system_error&) {
    // No thread to keep the deadline: nothing may wait on this socket.
    close(socket_);
    socket_ = -1;
  }
}

SocketDeadline::~SocketDeadline() {
  if (watcher_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    disarmed_.notify_one();
    watcher_.join();
  }
  if (socket_ >= 0) close(socket_);
}

bool SocketDeadline::expired() {
  std::lock_guard lock(mutex_);
  return expired_;
}

void SocketDeadline::watch(Clock::time_point deadline) {
  pthread_setname_np(pthread_self(), "qelo-deadline");
  std::unique_lock lock(mutex_);
  if (disarmed_.wait_until(lock, deadline, [this] { return done_; })) return;
  // Both directions: a server that stopped reading leaves a writer blocked
  // too. A TCP socket keeps taking what its peer sends after a shutdown, so
  // its connection is dropped as well (a local socket refuses the peer's
  // writes once shut down, and ignores this).
  shutdown(socket_, SHUT_RDWR);
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  connect(socket_, &none, sizeof none);
  expired_ = true;
}

}  // namespace qelo::platform::host
