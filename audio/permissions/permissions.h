// SPDX-License-Identifier: MIT
#pragma once

// Microphone and system-audio consent as status words ("granted", "denied",
// "prompt", and for system audio "unsupported"), the requests that make the
// system ask, and the marker file that remembers that system-audio capture
// once delivered sound.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qelo::permissions {

std::string microphoneStatus();
std::string systemAudioStatus();
// {"microphone": …, "ok": true, "systemAudio": …}, asked afresh every time.
nlohmann::json permissions();

// Creates the grant marker (and its directory) unless it exists: an empty
// regular file, made without following a link or opening whatever else holds
// its name, so it never waits. A marker that cannot be made costs one
// diagnostic line. Runs where the status is read (the control queue), never
// on the mixer: it touches a file system.
void rememberSystemAudioGrant();

// Each calls done exactly once, on any thread, possibly before returning.
void requestMicrophone(std::function<void()> done);
void requestSystemAudio(std::function<void()> done);

// How long the system-audio probe keeps its tap running, seconds.
inline constexpr double probeSeconds = 2.0;

}  // namespace qelo::permissions
