// SPDX-License-Identifier: MIT
#pragma once

#include "audio/platform/platform.h"

namespace qelo::platform::server {

// Statuses of the audio server backends; 0 is success as everywhere.
inline namespace status {
constexpr Status kStatusUnknownObject = -1;
constexpr Status kStatusUnknownProperty = -2;
constexpr Status kStatusBadSize = -3;
constexpr Status kStatusBadQualifier = -4;
constexpr Status kStatusNoAudioServer = -5;
constexpr Status kStatusUnknownProcID = -6;
constexpr Status kStatusUnknownListener = -7;
constexpr Status kStatusBadArgument = -8;
constexpr Status kStatusUnsupported = -9;
constexpr Status kStatusDeviceDead = -10;
constexpr Status kStatusStreamRefused = -11;
}  // namespace status

}  // namespace qelo::platform::server
