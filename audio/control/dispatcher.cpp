// SPDX-License-Identifier: MIT
#include "audio/control/dispatcher.h"

#include <optional>
#include <string_view>

#include "audio/base/frames.h"
#include "audio/base/log.h"
#include "audio/control/command_json.h"
#include "audio/control/commands.h"

namespace qelo::control {

namespace {

// Turns one input line into one handler call: handle parses it, takes out the id and command name,
// and looks the name up in a constant table. A line that yields no object is only logged. Once
// there is an object, an unusable name is answered with its id.
struct Route {
  std::string_view name;
  CommandHandler handler;
};

// Matched in this order, exactly and case-sensitively.
constexpr Route kRoutes[] = {
    {"processes", processesCommand}, {"permissions", permissionsCommand},
    {"request", requestCommand},     {"start", startCommand},
    {"stop", stopCommand},           {"sources", sourcesCommand},
};

}  // namespace

CommandHandler findCommand(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (name == route.name) return route.handler;
  }
  return nullptr;
}

void handle(const std::string& line) {
  // A parse failure becomes null here, so the object check below catches it along with valid
  // non-objects such as 42.
  const Json command = parseCommandLine(line).value_or(Json());
  if (!command.is_object()) {
    base::log("ignored a line that is not a JSON object");
    return;
  }

  // Read before the name is checked, so that an unknown-command reply can carry it too.
  std::optional<Json> id;
  if (auto it = command.find("id"); it != command.end()) id = *it;

  auto cmd = command.find("cmd");
  if (cmd == command.end() || !cmd->is_string()) {
    base::fail(id, "unknown-command");
    return;
  }
  if (CommandHandler run = findCommand(cmd->get_ref<const std::string&>())) {
    run(id, command);
  } else {
    base::fail(id, "unknown-command");
  }
}

}  // namespace qelo::control
