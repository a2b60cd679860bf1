// SPDX-License-Identifier: MIT
#include "tools/qelo-record/audio_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Runs a child program over three pipes and splits its output into frames. After start(), the
// caller polls the descriptors, calls readAvailable() once per readiness, then nextFrame() until
// it is empty. finish() ends the child but leaves the log open, so its last lines can still be
// read. A descriptor or pid of -1 means closed or gone, which makes repeated closing do nothing.
extern char** environ;

namespace qelo::record {

AudioProcess::~AudioProcess() {
  finish(3000);
  closeLog();
}

bool AudioProcess::start(const std::string& path, std::string& error) {
  int in[2], out[2], err[2];
  // Without close-on-exec the child would inherit the write end of its own stdin and never see end
  // of file there. The copies made by dup2 for 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  // The child's end blocks as usual; only our reading end does not.
  ::fcntl(err[1], F_SETFL, ::fcntl(err[1], F_GETFL) & ~O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. The caller blocks SIGINT and SIGTERM and ignores
  // SIGPIPE before this, so the child gets an empty mask and default actions.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  // A path without a slash is looked up on PATH, as a shell would.
  int rc = posix_spawnp(&pid_, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    error = std::strerror(rc);
    // A failed spawn may leave any value here, and finish() would wait for it or kill it.
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  return true;
}

// Blocks while the pipe is full. Once the child is gone this returns false only because the caller
// ignores SIGPIPE; part of the line may have been written.
bool AudioProcess::send(const nlohmann::json& command) {
  if (in_ < 0) return false;
  std::string line = command.dump() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  return true;
}

void AudioProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// One read of up to 64 KiB, which blocks when nothing is there, so poll first.
bool AudioProcess::readAvailable() {
  if (out_ < 0) return false;
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  char chunk[65536];
  ssize_t n;
  do {
    n = ::read(out_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer_.append(chunk, size_t(n));
  return true;
}

std::vector<std::string> AudioProcess::readLog() {
  std::vector<std::string> lines;
  if (err_ < 0) return lines;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      log_.append(chunk, size_t(n));
      continue;
    }
    if (n == 0) {
      // The program is gone: a last line without its newline still counts.
      if (!log_.empty()) log_.push_back('\n');
      ::close(err_);
      err_ = -1;
    }
    break;  // EAGAIN: nothing more for now
  }
  // An unfinished line stays in log_: after "a\nb" this returns "a" and keeps "b" for the next
  // call.
  size_t start = 0;
  for (size_t nl; (nl = log_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(log_.substr(start, nl - start));
  log_.erase(0, start);
  return lines;
}

// A frame is a kind byte, a little-endian 32-bit length and the payload. Bytes 0 2 1 0 0 mean kind
// 0 and 2 + 256 = 258 payload bytes; until all 263 are there, nothing is consumed.
std::optional<Frame> AudioProcess::nextFrame() {
  if (buffer_.size() - consumed_ < 5) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
  const uint32_t length = uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
  if (buffer_.size() - consumed_ - 5 < length) return std::nullopt;
  Frame frame{h[0], buffer_.substr(consumed_ + 5, length)};
  consumed_ += 5 + size_t(length);
  // Erasing moves the remaining bytes, so it waits until over 1 MiB is used up.
  if (consumed_ > (1u << 20)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  return frame;
}

// Checks every 20 ms, so 3000 allows 150 sleeps before the kill. Nobody reads the output
// meanwhile; take the frames you want first.
void AudioProcess::finish(int timeoutMs) {
  closeInput();
  if (pid_ > 0) {
    int waited = 0;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (waited >= timeoutMs) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      waited += 20;
    }
    // A reaped pid can be reused, so a later call must not signal it.
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void AudioProcess::closeLog() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

}  // namespace qelo::record
