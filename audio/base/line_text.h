// SPDX-License-Identifier: MIT
#pragma once

// Text rules for command lines read from standard input, and the UTF-8
// rule every text check of this program shares.

#include <string>
#include <string_view>

namespace qelo::base {

// The UTF-8 sequence at the start of non-empty bytes: its length, and
// whether it is well-formed. An ill-formed one is its maximal subpart: the
// lead byte and the continuation bytes that could still have completed it
// (one byte at least). Overlong forms, surrogates and code points above
// U+10FFFF are ill-formed.
struct Utf8Sequence {
  size_t length = 0;
  bool wellFormed = false;
};
Utf8Sequence leadingUtf8Sequence(std::string_view bytes);

// bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal subpart (so "\xE2\x82" + "A" gives U+FFFD "A", and
// "\xF0\x80" gives two).
std::string replaceInvalidUTF8(std::string_view bytes);

// True when a valid UTF-8 line is empty or holds only U+0009 and space
// separators (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000).
bool isBlankLine(std::string_view utf8);

}  // namespace qelo::base
