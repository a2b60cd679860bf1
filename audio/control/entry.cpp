#include "audio/control/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "audio/base/settings.h"
#include "audio/control/dispatcher.h"
#include "audio/control/line_reader.h"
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
    if (::sigwait(&set, &signal) == 0) base::control->async(onTerminationSignal);
  }
}

void readerLoop() {
  readLines(STDIN_FILENO, [](const std::string& line) { base::control->sync([&] { handle(line); }); });
  base::control->sync(onEndOfInput);
}

}  // namespace

int runProcess() {
  // Before any other thread exists, so that every thread inherits the mask and
  // neither signal can take its default action (termination) anywhere.
  const sigset_t termination = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  platform::install(platform::makeDefault());
  base::initSettings();

  // A closed stdout then shows up as EPIPE in writeAll, which exits quietly.
  ::signal(SIGPIPE, SIG_IGN);

  std::thread(signalLoop).detach();
  std::thread(readerLoop).detach();

  // Parked for good: both signals above are blocked and no other is caught,
  // so pause() never returns in practice.
  for (;;) ::pause();
}

}  // namespace qelo::control
