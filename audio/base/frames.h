// SPDX-License-Identifier: MIT
#pragma once

// Frames on standard output: JSON messages and audio, one writer at a time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qelo::base {

using Json = nlohmann::json;  // objects keep their keys sorted

enum FrameKind : uint8_t { kJsonFrame = 0, kMeFrame = 1, kThemFrame = 2 };

// Serialises every frame on standard output. Recursive: holding it across
// the two frames of an audio pair keeps any reply from landing between them.
extern std::recursive_mutex outputLock;

// The 5-byte header followed by the payload.
std::string encodeFrame(uint8_t kind, std::span<const std::byte> payload);
// Compact JSON, keys sorted at every level, "/" escaped as "\/". Absent when
// the value cannot be written (a non-finite number).
std::optional<std::string> encodeJSON(const Json& value);

void sendFrame(uint8_t kind, std::span<const std::byte> payload);
void sendJSON(const Json& object);
// Sends object with "id" set to id (null when absent).
void reply(const std::optional<Json>& id, Json object);
// Sends {"error": code, "id": id, "ok": false}.
void fail(const std::optional<Json>& id, const std::string& code);

// Writes all bytes to standard output, waiting while a non-blocking one is
// full; any other failure but EINTR ends the process at once with status 0.
void writeAll(std::span<const std::byte> bytes);
// How long the write to standard output in progress has taken no byte, in
// seconds; 0 while no write is in progress. Any thread.
double stdoutStalledSeconds();

}  // namespace qelo::base
