// SPDX-License-Identifier: MIT
#pragma once

// A connection to an X display that cannot hold its caller past a deadline.
// xcb waits for the server without a time limit, from the connection setup
// on; so the socket is made and connected here, within the deadline, and a
// SocketDeadline shuts it down when the deadline passes, which makes every
// xcb call blocked on it, or made after, return with the connection in error.

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/host/socket_deadline.h"

namespace qelo::platform::host {

class X11Connection {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Failure {
    kUnreachable,  // no display named, or nothing accepts connections there
    kTimedOut,     // the deadline passed before the server had answered
  };
  struct Opened;

  // Connects to the display `name` ("" means DISPLAY) as xcb_connect would:
  // a local display through its socket (the abstract one first), a TCP
  // display at port 6000 + its number (a host name looked up within the
  // deadline too); MIT-MAGIC-COOKIE-1 from the authority file when it has
  // one for the display.
  static Opened open(const std::string& name, Clock::time_point deadline);

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  int screen() const { return screen_; }
  // Whether the deadline has cut the connection off (every reply since is missing).
  bool timedOut() { return deadline_->expired(); }

 private:
  X11Connection(xcb_connection_t* connection, int screen, std::unique_ptr<SocketDeadline> deadline)
      : connection_(connection), screen_(screen), deadline_(std::move(deadline)) {}

  xcb_connection_t* connection_;
  int screen_;
  std::unique_ptr<SocketDeadline> deadline_;
};

struct X11Connection::Opened {
  std::unique_ptr<X11Connection> connection;
  Failure failure = Failure::kUnreachable;  // when there is no connection
};

}  // namespace qelo::platform::host
