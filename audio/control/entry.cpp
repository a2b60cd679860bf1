// SPDX-License-Identifier: MIT
#include "audio/control/entry.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "audio/base/frames.h"
#include "audio/settings/settings.h"
#include "audio/control/dispatcher.h"
#include "audio/control/line_reader.h"
#include "audio/dispatch/thread_name.h"
#include "audio/platform/platform.h"
#include "audio/session/session.h"

// Every way out ends with _exit(0), as writeAll does on a dead stdout. Other
// threads (the reader, a mixer, platform callbacks) are still running when we
// leave, so std::exit would run static destructors under their feet (control's
// own destructor would even join the thread it is called from). Nothing needs
// flushing: stdout and stderr are written with write(2), unbuffered, and
// nothing is written through stdio. std::quick_exit would serve as well; _exit
// is the same call writeAll makes, so all three exits behave alike.

namespace qelo::control {

namespace {

using namespace std::chrono_literals;

// Once told to end, the process is gone this soon whatever stdout does: a
// parent that stopped reading must not hold it in a write for ever. Time
// enough to write the last audio to a parent that does read.
constexpr auto kEndBound = 1s;

// Ends the process kEndBound from now, unless the orderly end comes first.
void endWithinBound() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      dispatch::nameThisThread("end-bound");
      std::this_thread::sleep_for(kEndBound);
      ::_exit(0);
    }).detach();
  });
}

// The parent closed our input. The reader still has the lines before the end
// to hand over, one command at a time, and the last of them may wait on a
// reply that a parent no longer reading never takes: the reader would then
// never reach the end. From now on a write that takes no byte for kEndBound
// ends the process.
void watchForHangup() {
  pollfd in{STDIN_FILENO, 0, 0};  // no events asked: poll reports the hangup alone
  for (;;) {
    const int n = ::poll(&in, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !(in.revents & (POLLHUP | POLLERR))) return;  // not a pipe that can hang up
    break;
  }
  const double bound = std::chrono::duration<double>(kEndBound).count();
  for (;;) {
    std::this_thread::sleep_for(100ms);
    if (base::stdoutStalledSeconds() >= bound) ::_exit(0);
  }
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A work item on control.
void onTerminationSignal() {
  if (session::current) session::current->stop();
  ::_exit(0);
}

// A work item on control; ends the process before anything queued behind it
// can run (a late permission reply, say), so the shutdown writes nothing more.
void onEndOfInput() {
  if (session::current) session::current->stop();
  session::current = nullptr;
  ::_exit(0);
}

// SIGTERM and SIGINT are blocked in every thread (inherited from the main
// thread), so they stay pending until this thread takes them and turns each
// into a work item on control, behind whatever command is running.
void signalLoop() {
  const sigset_t set = terminationSignals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    // Armed here, not on control: control may itself be stuck in a write.
    endWithinBound();
    settings::control->async(onTerminationSignal);
  }
}

void readerLoop() {
  readLines(STDIN_FILENO, [](const std::string& line) { settings::control->sync([&] { handle(line); }); });
  endWithinBound();
  settings::control->sync(onEndOfInput);
}

}  // namespace

int runProcess(std::unique_ptr<platform::Platform> (*makePlatform)()) {
  // Before any other thread exists, so that every thread inherits the mask and
  // neither signal can take its default action (termination) anywhere.
  const sigset_t termination = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  platform::install(makePlatform());
  settings::initSettings();

  // A closed stdout then shows up as EPIPE in writeAll, which exits quietly.
  ::signal(SIGPIPE, SIG_IGN);

  std::thread([] {
    dispatch::nameThisThread("signals");
    signalLoop();
  }).detach();
  std::thread([] {
    dispatch::nameThisThread("hangup");
    watchForHangup();
  }).detach();
  std::thread([] {
    dispatch::nameThisThread("reader");
    readerLoop();
  }).detach();

  // Parked for good: both signals above are blocked and no other is caught,
  // so pause() never returns in practice.
  for (;;) ::pause();
}

}  // namespace qelo::control
