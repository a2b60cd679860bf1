// SPDX-License-Identifier: MIT
#pragma once

// qelo-audio as a child process: one-line JSON commands on its stdin, frames
// from its stdout, its diagnostics from its stderr (which we sort and show
// between meter updates, never inside one).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelo::record {

struct Frame {
  uint8_t kind = 0;
  std::string payload;
};

class AudioProcess {
 public:
  AudioProcess() = default;
  // Closes its stdin (qelo-audio then stops and exits), waits a little, then kills.
  ~AudioProcess();
  AudioProcess(const AudioProcess&) = delete;
  AudioProcess& operator=(const AudioProcess&) = delete;

  // Starts the program at path in a process group of its own, so a Ctrl-C at
  // the terminal reaches only us and we can stop it in order.
  bool start(const std::string& path, std::string& error);
  bool send(const nlohmann::json& command);
  void closeInput();

  int outputFd() const { return out_; }
  // Its standard error; -1 once that has ended.
  int logFd() const { return err_; }
  // The whole lines it has written to standard error since the last call
  // (never blocks); at the end of its standard error, the rest as a line.
  std::vector<std::string> readLog();
  void closeLog();
  // Reads what is there on the output; false at its end or on an error.
  bool readAvailable();
  // The next whole frame read so far.
  std::optional<Frame> nextFrame();
  // Waits up to timeoutMs for the process to exit, then kills it.
  void finish(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_, log_;
  size_t consumed_ = 0;
};

}  // namespace qelo::record
