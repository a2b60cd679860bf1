// SPDX-License-Identifier: MIT
#pragma once

// A 16 kHz signed 16-bit PCM WAV file that is valid at every moment: the
// header goes out first and its two size fields are brought up to date after
// every append, so an interrupted recording still opens in any player.
// Where the output cannot be rewritten (standard output that is a pipe, or a
// file opened for appending), both sizes say "unknown" (0xFFFFFFFF), the
// streaming form that readers take as "up to the end of the data".
//
// A name is only ever written as a new regular file of our own: nothing that
// is already there is opened, so no link is followed, no FIFO waited on and
// no other file truncated. Replacing a name puts a new file in its place
// (written beside it under a temporary name, then renamed over it).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qelo::record {

class WavFile {
 public:
  static constexpr uint32_t kSampleRate = 16000;
  // Data bytes a RIFF header can describe.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

  // Asked while a stream's reader takes nothing, with how long that has
  // lasted: true gives the write up (the stream ends there).
  using GiveUp = std::function<bool(std::chrono::milliseconds stalled)>;

  WavFile() = default;
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Why path cannot be written, judged by what is there now; nothing when it
  // can. open() judges again, so this only lets a refusal come early.
  static std::optional<std::string> refusal(const std::string& path, bool replace);

  // Creates path ("-" is standard output) with its header. With replace, an
  // existing file or symbolic link at path is replaced by commit(); until
  // then the new file has a temporary name beside it. On failure error says
  // why and nothing is left behind.
  bool open(const std::string& path, uint16_t channels, bool replace, std::string& error);
  // Puts the file opened with replace in place of what path named.
  bool commit(std::string& error);
  // Interleaved samples, whole frames. False when the file cannot take them
  // (write error, or the size limit of the format reached); nothing is
  // appended then and the file stays valid. A stream has no size limit.
  bool append(std::span<const int16_t> samples);
  void close();
  // Closes, and removes the file if this object created it and it is still
  // there under its name.
  void discard();

  // Without one, a write to a stream waits for its reader as long as it takes.
  void whenStalled(GiveUp giveUp) { giveUp_ = std::move(giveUp); }

  bool isOpen() const { return fd_ >= 0; }
  uint16_t channels() const { return channels_; }
  uint64_t dataBytes() const { return dataBytes_; }
  const std::string& path() const { return path_; }

 private:
  bool patchSizes();
  void closeDirectory();

  int fd_ = -1;
  bool ownsFd_ = false;  // not standard output
  bool created_ = false;
  bool seekable_ = false;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
  std::string path_;
  // The directory the file is in, and its names there.
  int dirFd_ = -1;
  std::string name_, temporaryName_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  GiveUp giveUp_;
};

}  // namespace qelo::record
