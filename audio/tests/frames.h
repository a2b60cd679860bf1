// SPDX-License-Identifier: MIT
#pragma once

// Splits captured standard output into frames, for in-process tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelo::testing {

struct ParsedFrame {
  uint8_t kind = 0;
  std::string payload;

  std::vector<int16_t> samples() const {
    std::vector<int16_t> out(payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] =
          static_cast<int16_t>(static_cast<uint8_t>(payload[2 * i]) | static_cast<uint8_t>(payload[2 * i + 1]) << 8);
    }
    return out;
  }
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

inline std::vector<ParsedFrame> parseFrames(const std::string& bytes) {
  std::vector<ParsedFrame> frames;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 5) throw std::runtime_error("truncated frame header");
    uint32_t length = 0;
    // The least significant byte comes first: 2C 01 00 00 gives 0x2C | 0x01 << 8 = 300, so the
    // next frame starts 305 bytes on.
    for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(bytes[at + 1 + i])) << (8 * i);
    // At least 5 bytes are left here, so the subtraction cannot wrap.
    if (bytes.size() - at - 5 < length) throw std::runtime_error("truncated frame payload");
    frames.push_back({static_cast<uint8_t>(bytes[at]), bytes.substr(at + 5, length)});
    at += 5 + length;
  }
  return frames;
}

}  // namespace qelo::testing
