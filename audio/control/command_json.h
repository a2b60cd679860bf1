// SPDX-License-Identifier: MIT
#pragma once

// Reading one command line as JSON.

#include <optional>
#include <string_view>

#include "audio/base/frames.h"

namespace qelo::control {

// The line as one JSON value, or nullopt when it is none (a NUL byte, nesting
// deeper than any command needs, anything but whitespace around the value).
//
// A request's "id" is echoed as it was sent: a number in it that the parser
// would hold as a double (a fraction, an exponent, an integer beyond 64 bits)
// keeps its source text (base::rawNumber). A \u escape of a lone surrogate,
// which stands for no character, reads as U+FFFD, as a byte that is not UTF-8
// does.
std::optional<base::Json> parseCommandLine(std::string_view line);

}  // namespace qelo::control
