// SPDX-License-Identifier: MIT
// A process that gives itself a name of its choosing, as any program may
// (prctl PR_SET_NAME: up to 15 bytes, anything but NUL), with a child that
// inherits it or, given a command, runs that command.
//
//   qelo_test_named_process NAME [COMMAND ARG...]
//
// Prints "ready CHILD_PID" once both exist; runs until SIGTERM or SIGINT,
// then ends its child. The child ends with it however it goes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (prctl(PR_SET_NAME, argv[1], 0, 0, 0) != 0) return 1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(0);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (argc > 2) {
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    for (;;) pause();
  }
  std::printf("ready %d\n", int(child));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
