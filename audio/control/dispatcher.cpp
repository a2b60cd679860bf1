// SPDX-License-Identifier: MIT
#include "audio/control/dispatcher.h"

#include <optional>
#include <string_view>

#include "audio/base/frames.h"
#include "audio/base/log.h"
#include "audio/control/commands.h"

namespace qelo::control {

namespace {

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

// Deeper nesting is refused like malformed JSON. Real commands nest two or
// three levels; a reply echoing a deeply nested id is written recursively,
// and some hundred thousand levels overflow the stack and kill the process.
constexpr int kMaxNesting = 512;

bool nestsTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

CommandHandler findCommand(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (name == route.name) return route.handler;
  }
  return nullptr;
}

void handle(const std::string& line) {
  Json command;  // stays null, and so is refused below, when the line does not parse
  // The parser takes a NUL byte for the end of its input and would run
  // whatever object precedes it; a raw NUL is never valid JSON anyway.
  if (line.find('\0') == std::string::npos && !nestsTooDeeply(line)) {
    try {
      // Strict: the whole line is one JSON text (surrounding whitespace only),
      // no comments; numbers too large for a double are an error, not infinity.
      command = Json::parse(line);
    } catch (const Json::exception&) {
      command = Json();
    }
  }
  if (!command.is_object()) {
    base::log("ignored a line that is not a JSON object");
    return;
  }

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
