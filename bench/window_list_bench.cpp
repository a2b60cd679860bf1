// SPDX-License-Identifier: MIT
// How long a window listing takes on a private Xvfb: with a desktop's worth
// of windows, while another client holds the server grabbed, and on a display
// whose socket takes connections and never answers.
//
//   build/bench/window_list_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/platform/host/window_list.h"

// Times x11WindowList against three displays that answer well, late or not at all. The first two
// benchmarks share one Xvfb, started on first use; an empty display name means it did not start,
// and both then skip. Their setup client stays connected through the timed loop, since its windows
// or its grab go with its connection. The third needs no X server: it listens on a socket itself
// and never accepts.
extern char** environ;

namespace {

// One Xvfb for the whole run.
class Server {
 public:
  // With -displayfd, Xvfb picks a free display and writes its number and a newline once it is
  // ready, so reading the pipe also waits for startup. Any failure leaves display_ empty.
  Server() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("1"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must go before the read, or a server that died early would never
    // give end of file and the loop would hang.
    close(out[1]);
    char c;
    std::string number;
    while (read(out[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(out[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    // A server whose last client leaves starts afresh; a desktop's never does.
    keeper_ = xcb_connect(display_.c_str(), nullptr);
  }
  ~Server() {
    if (keeper_) xcb_disconnect(keeper_);
    // Also keeps -1 away from kill(), where it means every process we may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* keeper_ = nullptr;
};

Server& server() {
  static Server s;
  return s;
}

// The 0 lets the server create a name it does not know, as on a fresh Xvfb. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// A client with `windows` titled windows of its own pid, kept for the benchmark.
xcb_connection_t* clientWithWindows(int windows) {
  xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"), pid = atom(c, "_NET_WM_PID");
  const auto self = uint32_t(getpid());
  for (int i = 0; i < windows; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    std::string title = "Window " + std::to_string(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, utf8, 8, uint32_t(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pid, XCB_ATOM_CARDINAL, 32, 1, &self);
    xcb_map_window(c, w);
  }
  // Requests sit in a buffer until flushed. Waiting for this reply sends them, and as the server
  // takes a client's requests in order, the windows are all mapped before timing starts.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return c;
}

void BM_Listing(benchmark::State& state) {
  if (server().display().empty()) return state.SkipWithError("no Xvfb");
  xcb_connection_t* c = clientWithWindows(int(state.range(0)));
  for (auto _ : state) {
    auto list = qelo::platform::host::x11WindowList(server().display());
    if (!list || list->size() != size_t(state.range(0))) {
      state.SkipWithError(
          ("a list of " + (list ? list->dump() : std::string("none")) + " on " + server().display()).c_str());
      break;
    }
  }
  // Disconnecting destroys the windows, so the next size does not count them too.
  xcb_disconnect(c);
}
BENCHMARK(BM_Listing)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListingUnderAGrab(benchmark::State& state) {
  if (server().display().empty()) return state.SkipWithError("no Xvfb");
  xcb_connection_t* c = clientWithWindows(10);
  xcb_grab_server(c);
  // The round trip ensures that the grab holds before the first timed listing.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  for (auto _ : state) {
    if (qelo::platform::host::x11WindowList(server().display())) state.SkipWithError("listed under a grab");
  }
  xcb_ungrab_server(c);
  xcb_disconnect(c);
}
BENCHMARK(BM_ListingUnderAGrab)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_ListingOfASilentDisplay(benchmark::State& state) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The pid spreads parallel runs over 5000 to 5899: pid 12345 gives 645, so X5645.
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(5000 + getpid() % 900);
  // The zero left in sun_path[0] selects Linux's abstract namespace, so no file is made. The
  // length given to bind must then be exact, because trailing zeros would belong to the name.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The kernel completes connections into the backlog without an accept, and they stay queued
  // after the client closes.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) !=
          0 ||
      listen(fd, 64) != 0) {
    close(fd);
    return state.SkipWithError("no free display number");
  }
  // Takes what follows the last X, since ".X11-unix" holds one too.
  const std::string display = ":" + name.substr(name.rfind('X') + 1);
  for (auto _ : state) {
    if (qelo::platform::host::x11WindowList(display)) state.SkipWithError("a list from a silent display");
  }
  close(fd);
}
BENCHMARK(BM_ListingOfASilentDisplay)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
