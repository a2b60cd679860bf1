// SPDX-License-Identifier: MIT
#include "audio/base/line_text.h"

#include <cstdint>

namespace qelo::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Sequence leadingUtf8Sequence(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return {1, true};
  // Continuation count and the allowed range of the first continuation
  // byte; the narrowed ranges exclude overlong forms (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4).
  size_t needed;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // stray continuation byte, C0, C1 or F5..FF
  }
  size_t j = 1;
  for (; j <= needed; ++j) {
    // The byte that breaks the sequence is not part of it: it starts over
    // as a possible lead byte.
    if (j >= bytes.size()) return {j, false};
    const auto b = static_cast<uint8_t>(bytes[j]);
    if (b < low || b > high) return {j, false};
    low = 0x80;
    high = 0xBF;
  }
  return {j, true};
}

std::string replaceInvalidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = leadingUtf8Sequence(bytes);
    if (seq.wellFormed)
      out.append(bytes.substr(0, seq.length));
    else
      out.append(kReplacement);
    bytes.remove_prefix(seq.length);
  }
  return out;
}

bool isBlankLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 == 0x09 || b0 == 0x20) {
      i += 1;
    } else if (s.substr(i, 2) == "\xC2\xA0") {  // U+00A0
      i += 2;
    } else if (s.substr(i, 3) == "\xE1\x9A\x80" ||  // U+1680
               s.substr(i, 3) == "\xE2\x80\xAF" ||  // U+202F
               s.substr(i, 3) == "\xE2\x81\x9F" ||  // U+205F
               s.substr(i, 3) == "\xE3\x80\x80") {  // U+3000
      i += 3;
    } else if (i + 2 < s.size() && b0 == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
               static_cast<uint8_t>(s[i + 2]) >= 0x80 && static_cast<uint8_t>(s[i + 2]) <= 0x8A) {
      i += 3;  // U+2000..U+200A
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace qelo::base
