// SPDX-License-Identifier: MIT
#pragma once

// Whether the source an audio server made the default is a microphone.
// With no capture device, servers still name a default source: a sink's
// monitor (what the speakers play) or a dummy. Recording that as the user's
// voice would put the far side's speech, or silence, under "me"; such a
// source counts only when the user chose it.

#include <optional>
#include <string>

namespace qelo::platform::server {

enum class SourceKind { capture, monitor, dummy };

// How a source list names the kind: "microphone", "monitor" or "dummy".
const char* kindName(SourceKind kind);

// Why the default source `name` is not a microphone; nothing when it is one
// or when the user chose it as the default source (chosen). howToChoose
// names the command that makes a source the user's choice on this server.
std::optional<std::string> notAMicrophone(const std::string& name, SourceKind kind, bool chosen,
                                          const std::string& howToChoose);

}  // namespace qelo::platform::server
