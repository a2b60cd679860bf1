// SPDX-License-Identifier: MIT
#include "audio/platform/server/microphone_choice.h"

namespace qelo::platform::server {

// Turns a source's kind into text: a short name, and the reason a default source does not count as
// a microphone, absent when it does.
const char* kindName(SourceKind kind) {
  if (kind == SourceKind::monitor) return "monitor";
  if (kind == SourceKind::dummy) return "dummy";
  return "microphone";
}

std::optional<std::string> notAMicrophone(const std::string& name, SourceKind kind, bool chosen,
                                          const std::string& howToChoose) {
  // Being chosen outweighs the kind: a monitor or dummy source passes once chosen, and a capture
  // source passes even unchosen.
  if (chosen || kind == SourceKind::capture) return std::nullopt;
  const std::string unchosen = ", and it was not chosen as the default source (" + howToChoose + ")";
  if (kind == SourceKind::monitor)
    return "the default source \"" + name + "\" is the monitor of a sink (what it plays), not a microphone" + unchosen;
  return "the default source \"" + name + "\" is a dummy source, not a microphone" + unchosen;
}

}  // namespace qelo::platform::server
