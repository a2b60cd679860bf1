// SPDX-License-Identifier: MIT
#pragma once

// A 16 kHz signed 16-bit PCM WAV file that is valid at every moment: the
// header goes out first and its two size fields are brought up to date after
// every append, so an interrupted recording still opens in any player.
// Where the output cannot be rewritten (a pipe, a terminal, a file opened for
// appending), both sizes say "unknown" (0xFFFFFFFF), the streaming form that
// readers take as "up to the end of the data".

#include <cstdint>
#include <span>
#include <string>

namespace qelo::record {

class WavFile {
 public:
  static constexpr uint32_t kSampleRate = 16000;
  // Data bytes a RIFF header can describe.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

  WavFile() = default;
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Creates path; an existing file only with replace (a device or a pipe that
  // exists is written to either way). "-" is standard output. On failure error
  // says why.
  bool open(const std::string& path, uint16_t channels, bool replace, std::string& error);
  // Interleaved samples, whole frames. False when the file cannot take them
  // (write error, or the size limit of the format reached); nothing is
  // appended then and the file stays valid. A stream has no size limit.
  bool append(std::span<const int16_t> samples);
  void close();
  // Closes, and removes the file if this object created it.
  void discard();

  bool isOpen() const { return fd_ >= 0; }
  uint16_t channels() const { return channels_; }
  uint64_t dataBytes() const { return dataBytes_; }
  const std::string& path() const { return path_; }

 private:
  bool patchSizes();

  int fd_ = -1;
  bool ownsFd_ = false;  // not standard output
  bool created_ = false;
  bool seekable_ = false;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
  std::string path_;
};

}  // namespace qelo::record
