#pragma once

// The five commands the dispatcher runs. Each runs on `control`, is given the
// request id (absent when the line had no "id") and the whole command object,
// and answers through reply/fail (now, or later for "request").

#include <optional>

#include "audio/control/output.h"

namespace qelo::control {

void processesCommand(const std::optional<Json>& id, const Json& command);
void permissionsCommand(const std::optional<Json>& id, const Json& command);
void requestCommand(const std::optional<Json>& id, const Json& command);
void startCommand(const std::optional<Json>& id, const Json& command);
void stopCommand(const std::optional<Json>& id, const Json& command);

}  // namespace qelo::control
