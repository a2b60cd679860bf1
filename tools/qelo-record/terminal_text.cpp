// SPDX-License-Identifier: MIT
#include "tools/qelo-record/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace qelo::record {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s and its code
// point; 0 when it is not one (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value past U+10FFFF).
size_t decode(std::string_view s, char32_t& cp) {
  const auto b0 = uint8_t(s[0]);
  size_t n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = uint8_t(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters that are shown as nothing but change how what follows is shown.
bool reorders(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscape(std::string& out, const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t n = decode(text, cp);
    if (n == 0) {
      appendEscape(out, "\\x%02x", uint8_t(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      appendEscape(out, "\\x%02x", unsigned(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || reorders(cp)) {
      appendEscape(out, "\\u%04x", unsigned(cp));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace qelo::record
