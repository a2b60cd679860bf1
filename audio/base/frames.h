// SPDX-License-Identifier: MIT
#pragma once

// Frames on standard output: JSON messages and audio, one writer at a time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qelo::base {

using Json = nlohmann::json;  // objects keep their keys sorted

enum FrameKind : uint8_t { kJsonFrame = 0, kMeFrame = 1, kThemFrame = 2 };

// Serialises every frame on standard output. Recursive: holding it across
// the two frames of an audio pair keeps any reply from landing between them.
extern std::recursive_mutex outputLock;

// A JSON number written as the given text, which must be a valid JSON
// number: what a request's id held that a double would not give back.
Json rawNumber(std::string_view text);

// The most a frame's 32-bit length field can say.
inline constexpr size_t kMaxFramePayload = UINT32_MAX;

// The 5-byte header followed by the payload; absent when the payload is too
// long for the length field (a wrapped length would misframe every frame after).
std::optional<std::string> encodeFrame(uint8_t kind, std::span<const std::byte> payload);
// Compact JSON, keys sorted at every level, "/" escaped as "\/". Absent when
// the value cannot be written (a non-finite number).
std::optional<std::string> encodeJSON(const Json& value);

// A payload too long for a frame is not written; it is logged.
void sendFrame(uint8_t kind, std::span<const std::byte> payload);
void sendJSON(const Json& object);
// Sends object with "id" set to id (null when absent).
void reply(const std::optional<Json>& id, Json object);
// The payload reply sends: object with the id, or, when that comes to more
// than limit bytes, {"error": "reply-too-large", "id": id, "ok": false}.
std::optional<std::string> replyPayload(const std::optional<Json>& id, Json object, size_t limit = kMaxFramePayload);
// Sends {"error": code, "id": id, "ok": false}.
void fail(const std::optional<Json>& id, const std::string& code);

// Writes all bytes to standard output, waiting while a non-blocking one is
// full; any other failure but EINTR ends the process at once with status 0.
void writeAll(std::span<const std::byte> bytes);
// How long the write to standard output in progress has taken no byte, in
// seconds; 0 while no write is in progress. Any thread.
double stdoutStalledSeconds();

}  // namespace qelo::base
