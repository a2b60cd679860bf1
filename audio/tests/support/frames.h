// SPDX-License-Identifier: MIT
#pragma once

// Reads qelo-audio's output frames (kind u8, payload length u32
// little-endian, payload), from captured bytes or a pipe's buffer.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelo::testing {

struct Frame {
  uint8_t kind = 0;
  std::string payload;

  // Header and payload exactly as they were on the wire.
  std::string bytes() const {
    std::string out(1, static_cast<char>(kind));
    const auto n = static_cast<uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + payload;
  }
  // The payload parsed as JSON (throws when it is not JSON).
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
  // The payload as little-endian 16-bit samples (throws when its length is odd).
  std::vector<int16_t> samples() const {
    if (payload.size() % 2)
      throw std::runtime_error("odd audio payload of " + std::to_string(payload.size()) + " bytes");
    std::vector<int16_t> out(payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int16_t>(static_cast<uint8_t>(payload[2 * i]) |
                                    static_cast<uint16_t>(static_cast<uint8_t>(payload[2 * i + 1])) << 8);
    return out;
  }
};

// The frame at the start of bytes and the bytes it took; nullopt while bytes
// holds no whole frame.
inline std::optional<Frame> frameAt(std::string_view bytes, size_t& used) {
  if (bytes.size() < 5) return std::nullopt;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t(static_cast<uint8_t>(bytes[1 + i])) << (8 * i);
  if (bytes.size() - 5 < length) return std::nullopt;
  used = 5 + size_t(length);
  return Frame{static_cast<uint8_t>(bytes[0]), std::string(bytes.substr(5, length))};
}

// Every frame of a finished output; throws when it ends inside a frame.
inline std::vector<Frame> parseFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    size_t used = 0;
    auto frame = frameAt(bytes, used);
    if (!frame) throw std::runtime_error("output ends inside a frame");
    frames.push_back(std::move(*frame));
    bytes.remove_prefix(used);
  }
  return frames;
}

}  // namespace qelo::testing
