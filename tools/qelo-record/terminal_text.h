// SPDX-License-Identifier: MIT
#pragma once

// Text that other programs chose (process names, window titles, file names,
// qelo-audio's messages) made safe to show on a terminal.

#include <string>
#include <string_view>

namespace qelo::record {

// The text with everything a terminal would act on instead of show written
// out as an escape: C0 controls and DEL as \xNN (line feed, tab and carriage
// return as \n, \t, \r, so that one entry can never look like two, or like
// more columns), C1 controls and the characters that reorder or break lines
// (U+0080..U+009F, bidirectional marks, embeddings, overrides and isolates,
// U+2028, U+2029) as \uNNNN, and each byte of invalid UTF-8 as \xNN. A
// backslash is doubled, so an escape in the output always stands for what
// the input held. Valid UTF-8 otherwise passes unchanged.
std::string printable(std::string_view text);

}  // namespace qelo::record
