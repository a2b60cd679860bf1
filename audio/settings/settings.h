// SPDX-License-Identifier: MIT
#pragma once

// Process-wide settings of qelo-audio that every layer reads.
//
// The constants below are fixed at build time. The variables are written once
// by start-up (initSettings(), on the main thread, before any thread that reads
// them exists) and only read afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/dispatch/serial_queue.h"
#include "audio/platform/platform.h"

namespace qelo::settings {

// Output timeline: samples per second of every emitted channel.
inline constexpr double sampleRate = 16000.0;
// Period of a session's mixer tick, seconds.
inline constexpr double tickSeconds = 0.1;
// How far behind the present moment the mixer emits, seconds.
inline constexpr double latencySeconds = 0.25;
// Consent service name of system-audio capture.
inline constexpr const char* audioCaptureService = "kTCCServiceAudioCapture";
// The format every source is converted to.
inline constexpr platform::AudioFormat targetFormat{sampleRate, 1, platform::SampleType::int16, true};

// Maps a process to the process responsible for it; empty where the system has none.
extern std::function<int32_t(int32_t)> responsiblePid;
// Consent status query and request; both empty where there is no consent service.
extern decltype(platform::ConsentService::preflight) tccPreflight;
extern decltype(platform::ConsentService::request) tccRequest;
// File whose existence remembers a system-audio grant (see computeGrantMarker).
extern std::string grantMarker;

// Runs every command and every process-level event, one at a time.
extern std::unique_ptr<dispatch::SerialQueue> control;

// The grant marker's path from the environment as it is now:
// $QELO_AUDIO_STATE_DIR/system-audio-granted when the variable is present (even
// empty: then the file name alone, relative to the working directory), else
// $XDG_STATE_HOME/qelo-audio/system-audio-granted when that is an absolute path,
// else <home>/.local/state/qelo-audio/system-audio-granted with <home> = $HOME,
// or the password database's home when HOME is unset or empty.
// Builds a path only; touches no file.
std::string computeGrantMarker();

// Sets every variable above and the host clock's timebase from the installed
// platform and the environment, and creates `control` (whose thread starts
// here). Call once, at start.
void initSettings();

}  // namespace qelo::settings
