// SPDX-License-Identifier: MIT
#include "audio/tests/support/audio_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace qelo::testing {

namespace {

[[noreturn]] void fatal(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Never negative, because poll takes a negative timeout as waiting forever. A deadline in the past
// gives 0, which makes poll check once and return.
int millisUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Starts from the test process's own environment and applies the changes on top: a value sets or
// overrides a variable, nullopt removes it.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Pipe Pipe::make() {
  int fds[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
  // its own stdin, it would never see end of file there.
  if (::pipe2(fds, O_CLOEXEC) != 0) fatal("pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus ExitStatus::fromWaitStatus(int status) {
  // An exit with status 3 becomes {true, 3, 0}; death by signal 9 becomes {false, 0, 9}.
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  return {false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.exited) return os << "exited with status " << s.code;
  return os << "killed by signal " << s.signal << " (" << strsignal(s.signal) << ")";
}

AudioProcess::AudioProcess(ProcessOptions options) {
  // A child that has gone away must show up as a failed write here, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // An entry with nullopt counts as given: the variable is then removed for the child and no
  // directory is made.
  if (!options.env.count("QELO_AUDIO_STATE_DIR")) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelo-audio-test-XXXXXX").string();
    // Replaces the X characters in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(pattern.data())) fatal("mkdtemp");
    stateDir_ = pattern;
    options.env["QELO_AUDIO_STATE_DIR"] = stateDir_;
  }

  Pipe in = Pipe::make(), out = Pipe::make(), err = Pipe::make();
  // The flag belongs to the open pipe end, which dup2 shares, so it holds for the child's stdout
  // too.
  if (options.nonBlockingStdout && ::fcntl(out.write.get(), F_SETFL, O_NONBLOCK) != 0) fatal("fcntl");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies; every original closes at exec.
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  // The child starts as from a plain parent: nothing blocked, default actions
  // (the test process ignores SIGPIPE, and ignoring would be inherited).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = buildEnvironment(options.env);
  std::vector<char*> envp;
  // These pointers reach into env, which must stay unchanged until the spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};

  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error code, while fatal reads errno.
    errno = rc;
    fatal("posix_spawn " + binary);
  }

  stdin_ = std::move(in.write);
  stdout_ = std::move(out.read);
  // The thread takes over the descriptor and keeps draining it, so the child cannot block on a
  // full stderr pipe.
  errThread_ = std::thread([this, fd = err.read.release()] { collectStderr(fd); });
  // The child's ends close here, so end of file shows when the child is gone.
}

AudioProcess::~AudioProcess() {
  closeStdin();
  // A recorded exit means the child has been reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The thread ends at end of file on stderr, so the child has to be gone before this join.
  errThread_.join();
  if (!stateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
  }
}

std::optional<long> statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow at once, so a field name does not match a longer one that starts with
    // it. From "VmRSS:  1234 kB", stol skips the blanks, stops at the unit and gives 1234.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// Repeats after partial writes until all bytes are out. On false, part of them may already have
// reached the child.
bool AudioProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_.get() < 0) return false;
    const ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends at most one chunk to outBuffer_. False means timeout, error or end of file; stdoutEof_
// tells the last apart from a timeout.
bool AudioProcess::fillStdout(std::chrono::steady_clock::time_point deadline) {
  if (stdout_.get() < 0 || stdoutEof_) return false;
  pollfd p{stdout_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, millisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  char chunk[64 * 1024];
  ssize_t n;
  while ((n = ::read(stdout_.get(), chunk, sizeof chunk)) < 0 && errno == EINTR) {
  }
  if (n <= 0) {
    stdoutEof_ = true;
    return false;
  }
  outBuffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<Frame> AudioProcess::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t used = 0;
    // Looks at buffered bytes first, because one read can bring several frames. An incomplete
    // frame stays buffered for the next call, even after a timeout.
    if (auto frame = frameAt(outBuffer_, used)) {
      outBuffer_.erase(0, used);
      return frame;
    }
    if (!fillStdout(deadline)) return std::nullopt;
  }
}

std::optional<nlohmann::json> AudioProcess::readReply(std::chrono::milliseconds timeout) {
  auto frame = readFrame(timeout);
  // The frame is already consumed here, so one of another kind is lost to later reads.
  if (!frame || frame->kind != 0) return std::nullopt;
  auto parsed = nlohmann::json::parse(frame->payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool AudioProcess::stdoutEnds(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outBuffer_.empty() && fillStdout(deadline)) {
  }
  return outBuffer_.empty() && stdoutEof_;
}

bool AudioProcess::stdoutQuietFor(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  if (!outBuffer_.empty()) return false;
  // End of file also ends the loop, so a child that closes stdout silently counts as quiet before
  // the window is over.
  while (fillStdout(deadline)) {
    if (!outBuffer_.empty()) return false;
  }
  return outBuffer_.empty();
}

void AudioProcess::collectStderr(int fd) {
  UniqueFd owned(fd);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the blocking read, so stderrSoFar need not wait for the child to write.
    std::lock_guard lock(errMutex_);
    if (n <= 0) {
      errClosed_ = true;
      errChanged_.notify_all();
      return;
    }
    errText_.append(chunk, static_cast<size_t>(n));
    errChanged_.notify_all();
  }
}

std::string AudioProcess::stderrSoFar() {
  std::lock_guard lock(errMutex_);
  return errText_;
}

std::string AudioProcess::stderrUntilClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(errMutex_);
  // On timeout the text gathered so far is returned all the same.
  errChanged_.wait_for(lock, timeout, [&] { return errClosed_; });
  return errText_;
}

void AudioProcess::signal(int sig) {
  if (!exit_) ::kill(pid_, sig);
}

std::optional<ExitStatus> AudioProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    // Polls about every millisecond, and checks at least once even with a zero timeout. The result
    // is stored, since a child can be reaped only once.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = ExitStatus::fromWaitStatus(status);
    } else if (r < 0 && errno != EINTR) {
      fatal("waitpid");
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return exit_;
}

}  // namespace qelo::testing
