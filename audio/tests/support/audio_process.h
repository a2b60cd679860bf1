// SPDX-License-Identifier: MIT
#pragma once

// Runs the real qelo-audio binary with its three standard descriptors on pipes
// and speaks its frame protocol, for process-level tests.
//
//   AudioProcess p;                      // fresh QELO_AUDIO_STATE_DIR
//   p.sendLine({{"id", 1}, {"cmd", "stop"}});
//   auto reply = p.readReply();          // next frame, kind 0, parsed
//   p.closeStdin();
//   EXPECT_EQ(p.waitExit(), ExitStatus::exitedWith(0));
//   EXPECT_EQ(p.stderrUntilClosed(), "");
//
// Every wait has a timeout, so a hung or crashed child fails the test instead
// of hanging it. The destructor kills a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/base/unique_fd.h"
#include "audio/tests/support/frames.h"

namespace qelo::testing {

using namespace std::chrono_literals;

// Generous: only reached when something is wrong, and sanitizer builds are slow.
inline constexpr std::chrono::milliseconds kDefaultTimeout = 10s;

using base::UniqueFd;

// A pipe whose both ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  static Pipe make();
};

struct ExitStatus {
  bool exited = false;  // else killed by signal
  int code = 0;         // exit status, when exited
  int signal = 0;       // terminating signal, when not exited

  static ExitStatus exitedWith(int code) { return {true, code, 0}; }
  static ExitStatus fromWaitStatus(int status);
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

struct ProcessOptions {
  std::string binary = QELO_AUDIO_BIN;
  // Environment changes on top of the test's own environment: a value sets the
  // variable, nullopt removes it. Unless this names QELO_AUDIO_STATE_DIR, it
  // is set to a fresh temporary directory that is removed afterwards, so no
  // test touches the real state directory.
  std::map<std::string, std::optional<std::string>> env;
  // The child's standard output is a non-blocking pipe (the flag lives on the
  // pipe's shared open file, as when a parent sets it on its own end).
  bool nonBlockingStdout = false;
};

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); nullopt when the
// process or the field is not there.
std::optional<long> statusKiB(pid_t pid, std::string_view field);

class AudioProcess {
 public:
  explicit AudioProcess(ProcessOptions options = {});
  ~AudioProcess();
  AudioProcess(const AudioProcess&) = delete;
  AudioProcess& operator=(const AudioProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The temporary state directory, empty when the options chose their own.
  const std::string& stateDir() const { return stateDir_; }

  // Standard input. false when the bytes could not all be written (the child
  // has closed its end).
  bool write(std::string_view bytes);
  bool sendLine(const nlohmann::json& command) { return write(command.dump() + "\n"); }
  void closeStdin() { stdin_.reset(); }

  // Standard output.
  // The next whole frame; nullopt on timeout or when the output ends first.
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next frame's JSON payload; nullopt when there is no frame, it is not
  // of kind 0, or its payload is not JSON.
  std::optional<nlohmann::json> readReply(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when standard output ends (the child closed it, e.g. by exiting) with
  // no byte left unread; false when a byte arrives or the timeout passes.
  bool stdoutEnds(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when nothing arrives on standard output within the window (used
  // sparingly: it always costs the whole window).
  bool stdoutQuietFor(std::chrono::milliseconds window);
  // Closes the parent's read end, as a parent that stops listening does.
  void closeStdout() { stdout_.reset(); }

  // Standard error, collected from the start by a thread of its own.
  std::string stderrSoFar();
  // Everything written to standard error, once the child has closed it;
  // what has arrived so far when the timeout passes first.
  std::string stderrUntilClosed(std::chrono::milliseconds timeout = kDefaultTimeout);

  void signal(int sig);
  // The child's end, reaped; nullopt when it is still running at the timeout.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  // Reads what is available into outBuffer_, waiting at most until deadline.
  // false on timeout or end of output.
  bool fillStdout(std::chrono::steady_clock::time_point deadline);
  void collectStderr(int fd);

  std::string stateDir_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string outBuffer_;
  bool stdoutEof_ = false;

  std::mutex errMutex_;
  std::condition_variable errChanged_;
  std::string errText_;
  bool errClosed_ = false;
  std::thread errThread_;
};

}  // namespace qelo::testing
