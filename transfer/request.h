// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelo::transfer {

inline constexpr std::size_t maxRequestBytes = 65536;
inline constexpr std::size_t requestChunkBytes = 8192;
inline constexpr std::size_t maxRelativeUnits = 1024;
inline constexpr std::size_t maxRelativeComponents = 128;
inline constexpr std::size_t maxNameUnits = 255;

// A request that passed the checks that need no file system: the parsed
// object, the root path and the components of "relative" (the last one is
// the target's name).
struct Request {
  nlohmann::json doc;
  std::string root;
  std::vector<std::string> components;
};

// Reads the whole request from a descriptor; refuses past maxRequestBytes.
std::string readRequest(int fd);

// Parses and checks a request given as bytes. Touches no file.
Request parseRequest(std::string_view bytes);

// Field rules shared by both operations. All refuse with TransferConflict.
std::string stringField(const nlohmann::json& request, const char* key);
std::optional<std::string> nullableField(const nlohmann::json& request, const char* key);
bool flagField(const nlohmann::json& request, const char* key);
std::string witnessField(const nlohmann::json& request);

// Building blocks of the rules above, exposed for the tests.
bool hasControlCharacter(std::string_view utf8);  // also true for invalid UTF-8
std::size_t utf16Length(std::string_view utf8);   // of valid UTF-8
bool isValidName(std::string_view name);

}  // namespace qelo::transfer
