// SPDX-License-Identifier: MIT
// A process with top-level windows, for the window-list tests.
//
//   qelo_test_window_owner SPEC... [-- COMMAND ARG...]
//
// Each SPEC opens one window, in order: "n:TITLE" mapped with _NET_WM_NAME,
// "l:TITLE" mapped with only WM_NAME (type STRING, bytes as given), "h:TITLE"
// unmapped, "p:TITLE" mapped without _NET_WM_PID. COMMAND runs as a child.
// Once every window is on the server it prints one line to stdout:
//   ready CHILD_PID WINDOW_ID...
// (CHILD_PID 0 without a command), then lives until stdin closes or a
// signal ends it; the child is ended with it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "window_owner: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t netName = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"), netPid = atom(c, "_NET_WM_PID");
  const uint32_t self = uint32_t(getpid());

  std::vector<xcb_window_t> windows;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const char kind = argv[i][0];
    const char* title = argv[i] + 2;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(10 * windows.size()), 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const auto n = uint32_t(strlen(title));
    if (kind == 'l') {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, n, title);
    } else {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8, n, title);
    }
    if (kind != 'p') xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &self);
    if (kind != 'h') xcb_map_window(c, w);
    windows.push_back(w);
  }
  // A round trip: everything asked above has been done by the server.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  pid_t child = 0;
  if (i < argc) {
    child = fork();
    if (child == 0) {
      execvp(argv[i + 1], argv + i + 1);
      _exit(127);
    }
  }
  std::string line = "ready " + std::to_string(child);
  for (xcb_window_t w : windows) line += " " + std::to_string(w);
  printf("%s\n", line.c_str());
  fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // stdin's end, or a signal: a reader thread is not needed for either.
  if (fork() == 0) {
    char b;
    while (read(0, &b, 1) > 0) {
    }
    kill(getppid(), SIGTERM);
    _exit(0);
  }
  int sig = 0;
  sigwait(&set, &sig);
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  xcb_disconnect(c);
  return 0;
}
