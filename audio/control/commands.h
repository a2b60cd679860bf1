// SPDX-License-Identifier: MIT
#pragma once

// The commands the dispatcher runs. Each runs on `control`, is given the
// request id (absent when the line had no "id") and the whole command object,
// and answers through reply/fail (now, or later for "request").

#include <cstdint>
#include <optional>

#include "audio/base/frames.h"

namespace qelo::control {

using base::Json;

// Permission requests whose reply is still outstanding. Only on `control`.
extern int64_t pendingRequests;
// Seconds before a permission request's reply is produced. Left as a variable
// so that a test build can widen the window; the program never changes it.
extern double testRequestDelay;

void processesCommand(const std::optional<Json>& id, const Json& command);
void permissionsCommand(const std::optional<Json>& id, const Json& command);
void requestCommand(const std::optional<Json>& id, const Json& command);
void startCommand(const std::optional<Json>& id, const Json& command);
void stopCommand(const std::optional<Json>& id, const Json& command);
// An extension: the sources "start" can name in "mic".
void sourcesCommand(const std::optional<Json>& id, const Json& command);

}  // namespace qelo::control
