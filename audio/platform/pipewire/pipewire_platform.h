// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "audio/platform/platform.h"

namespace qelo::platform::pipewire {

struct Options {
  // The daemon's socket name; empty: PIPEWIRE_REMOTE or the default one.
  std::string remote;
};

// The platform on a PipeWire daemon. Nothing is opened until a call needs
// the daemon; a call after the daemon was lost connects again.
std::unique_ptr<Platform> makePlatform(Options options = {});

}  // namespace qelo::platform::pipewire
