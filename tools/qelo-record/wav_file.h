// SPDX-License-Identifier: MIT
#pragma once

// A 16 kHz signed 16-bit PCM WAV file that is valid at every moment: the
// header goes out first and its two size fields are brought up to date after
// every append, so an interrupted recording still opens in any player.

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

  // Creates or truncates path; on failure error says why.
  bool open(const std::string& path, uint16_t channels, std::string& error);
  // Interleaved samples, whole frames. False when the file cannot take them
  // (write error, or the size limit of the format reached); nothing is
  // appended then and the file stays valid.
  bool append(std::span<const int16_t> samples);
  void close();

  bool isOpen() const { return fd_ >= 0; }
  uint16_t channels() const { return channels_; }
  uint64_t dataBytes() const { return dataBytes_; }
  const std::string& path() const { return path_; }

 private:
  bool patchSizes();

  int fd_ = -1;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
  std::string path_;
};

}  // namespace qelo::record
