#include "audio/control/commands.h"

// NOT WIRED YET. These bodies are placeholders so that the dispatcher, its
// matching order and the handler signatures can be built and tested now: every
// command answers "unknown-command", as for a name the program does not know.
// The commands proper (listing, permissions, requests, session start/stop)
// replace this file's bodies; nothing else has to change for that.

namespace qelo::control {

void processesCommand(const std::optional<Json>& id, const Json&) { fail(id, "unknown-command"); }
void permissionsCommand(const std::optional<Json>& id, const Json&) { fail(id, "unknown-command"); }
void requestCommand(const std::optional<Json>& id, const Json&) { fail(id, "unknown-command"); }
void startCommand(const std::optional<Json>& id, const Json&) { fail(id, "unknown-command"); }
void stopCommand(const std::optional<Json>& id, const Json&) { fail(id, "unknown-command"); }

}  // namespace qelo::control
