// SPDX-License-Identifier: MIT
#pragma once

// A virtual X display (Xvfb) of one test's own, and a helper process that
// opens titled windows on it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qelo::testing {

using namespace std::chrono_literals;

// A process started with pipes on stdin and stdout; killed and reaped when it
// goes. Its stderr goes to errorFile, or is dropped.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv, const std::string& errorFile = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      spawnError_ = errno;
      return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      spawnError_ = errno;
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errorFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    spawnError_ = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    if (spawnError_ != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Piped() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;
  pid_t pid() const { return pid_; }

  // Why the process is not there, if it is not: for a failure message.
  std::string whyGone() {
    if (spawnError_ != 0) return std::string("not started: ") + std::strerror(spawnError_);
    if (pid_ <= 0) return "not started";
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return "still running";
    pid_ = -1;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }

  // Up to the next line feed, or nothing after the timeout or at the end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char c;
      if (read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  pid_t pid_ = -1;
  int spawnError_ = 0;
  int stdin_ = -1, stdout_ = -1;
};

// An Xvfb on a display of its choosing: its number once it accepts clients,
// or, when it gave none in time, what it said and how it went.
struct Xvfb {
  std::unique_ptr<Piped> process;
  std::optional<std::string> number;
  std::string failure;
};
inline Xvfb startXvfb(std::vector<std::string> options, std::chrono::milliseconds timeout = 10s) {
  char errors[] = "/tmp/qelo-xvfb-stderr-XXXXXX";
  int fd = mkstemp(errors);
  if (fd >= 0) close(fd);
  // -displayfd 1: the server picks a free display and writes its number once it accepts clients.
  options.insert(options.begin(), {"Xvfb", "-displayfd", "1"});
  Xvfb x;
  x.process = std::make_unique<Piped>(options, fd >= 0 ? errors : "");
  auto started = std::chrono::steady_clock::now();
  x.number = x.process->readLine(timeout);
  if (!x.number) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::ostringstream why;
    why << "Xvfb gave no display number in " << waited.count() << " ms; it is " << x.process->whyGone();
    if (fd >= 0) {
      std::ifstream in(errors);
      why << "; its stderr:\n" << in.rdbuf();
    }
    x.failure = why.str();
  }
  if (fd >= 0) unlink(errors);
  return x;
}

// One X display of our own per test.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(false); }
  // tcp: also listening at port 6000 + the display's number. authority: the
  // server takes only clients that show a cookie of this authority file.
  void startServer(bool tcp, const std::string& authority = "") {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs it)";
    std::vector<std::string> options{tcp ? "-listen" : "-nolisten", "tcp"};
    if (!authority.empty()) options.insert(options.end(), {"-auth", authority});
    auto x = startXvfb(options);
    xvfb_ = std::move(x.process);
    ASSERT_TRUE(x.number) << x.failure;
    number_ = *x.number;
    display_ = ":" + number_;
    const char* old = std::getenv("DISPLAY");
    if (old) oldDisplay_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    if (oldDisplay_) {
      setenv("DISPLAY", oldDisplay_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  struct Owner {
    std::unique_ptr<Piped> process;
    pid_t child = 0;
    std::vector<xcb_window_t> windows;
  };
  // The helper with the given window specs and command; its windows are up on return.
  Owner openWindows(std::vector<std::string> specs) {
    specs.insert(specs.begin(), QELO_WINDOW_OWNER);
    Owner owner;
    owner.process = std::make_unique<Piped>(specs);
    auto line = owner.process->readLine(10s);
    EXPECT_TRUE(line) << "the window owner did not get ready";
    std::istringstream words(line.value_or(""));
    std::string ready;
    words >> ready >> owner.child;
    for (xcb_window_t w; words >> w;) owner.windows.push_back(w);
    return owner;
  }

  // The titles of one owner's windows in list order.
  static std::vector<std::string> titlesOf(const nlohmann::json& list, pid_t pid) {
    std::vector<std::string> out;
    for (const auto& w : list) {
      if (w.at("ownerPid").get<int32_t>() == pid) out.push_back(w.at("name").get<std::string>());
    }
    return out;
  }

  std::unique_ptr<Piped> xvfb_;
  std::string number_;
  std::string display_;
  std::optional<std::string> oldDisplay_;
};

// An X client of the test's own on DISPLAY: windows that claim any pid, and
// server grabs.
class XClient {
 public:
  // On DISPLAY, or the display named.
  explicit XClient(const char* display = nullptr) : c_(xcb_connect(display, nullptr)) {}
  ~XClient() {
    stopGrab();
    if (c_) xcb_disconnect(c_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return c_ && !xcb_connection_has_error(c_); }

  // A mapped top-level window titled `title` whose _NET_WM_PID is `claimedPid`.
  xcb_window_t window(const std::string& title, uint32_t claimedPid) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &claimedPid);
    xcb_map_window(c_, w);
    sync();
    return w;
  }

  // Leaves this client's windows on the server when it disconnects.
  void retainWindows() {
    xcb_set_close_down_mode(c_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    sync();
  }
  void disconnect() {
    xcb_disconnect(c_);
    c_ = nullptr;
  }

  // Grabs the server until stopGrab(), or at most `hold` (from another
  // thread), so a listing that waits for the grab to end still ends.
  void grab(std::chrono::milliseconds hold) {
    xcb_grab_server(c_);
    sync();
    releaser_ = std::thread([this, hold] {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, hold, [this] { return stop_; });
      xcb_ungrab_server(c_);
      xcb_flush(c_);
    });
  }
  void stopGrab() {
    if (!releaser_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    released_.notify_one();
    releaser_.join();
    sync();
  }

  // A round trip: everything asked so far has been done.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  }

  xcb_connection_t* c_;
  std::thread releaser_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stop_ = false;
};

// A display that takes connections and never says a word: a listening
// socket under an X display's name, at its abstract address, as the file in
// /tmp/.X11-unix or at its TCP port on the loopback address, whose
// connections are never accepted or answered.
class SilentDisplay {
 public:
  enum class Kind { kAbstract, kFile, kTcp };

  explicit SilentDisplay(Kind kind) {
    mkdir("/tmp/.X11-unix", 01777);
    for (int n = 4000 + getpid() % 500; n < 6000 && name_.empty(); ++n) {
      if (kind == Kind::kTcp) {
        socket_ = bindTcp(6000 + n);
        if (socket_ >= 0) name_ = "127.0.0.1:" + std::to_string(n);
        continue;
      }
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      // Free as both names, so nothing answers for this number but us.
      if (access(path.c_str(), F_OK) == 0) continue;
      int probe = bindAt(path, true);
      if (probe < 0) continue;
      if (kind == Kind::kFile) {
        close(probe);
        probe = bindAt(path, false);
        if (probe < 0) continue;
        path_ = path;
      }
      socket_ = probe;
      name_ = ":" + std::to_string(n);
    }
  }
  ~SilentDisplay() {
    if (socket_ >= 0) close(socket_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  // ":N", or "" when no display number was free.
  const std::string& name() const { return name_; }

 private:
  static int bindAt(const std::string& path, bool abstract) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  static int bindTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  int socket_ = -1;
  std::string name_;
  std::string path_;
};

}  // namespace qelo::testing
