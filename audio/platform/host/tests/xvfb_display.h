// SPDX-License-Identifier: MIT
#pragma once

// A virtual X display (Xvfb) of one test's own, and a helper process that
// opens titled windows on it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qelo::platform::host::testing {

using namespace std::chrono_literals;

// A process started with pipes on stdin and stdout; killed and reaped when it goes.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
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
  int stdin_ = -1, stdout_ = -1;
};

// One X display of our own per test.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs it)";
    // -displayfd 1: the server picks a free display and writes its number once it accepts clients.
    xvfb_ = std::make_unique<Piped>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
    auto number = xvfb_->readLine(10s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    display_ = ":" + *number;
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
  std::string display_;
  std::optional<std::string> oldDisplay_;
};

}  // namespace qelo::platform::host::testing
