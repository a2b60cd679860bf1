// SPDX-License-Identifier: MIT
#include "tools/qelo-record/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qelo::record {
namespace {

TEST(Printable, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Weekly sync", "Weekly sync"},
      {"R\xC3\xA9union \xE2\x80\x94 \xE4\xBC\x9A\xE8\xAD\xB0 \xF0\x9F\x8E\xA4",
       "R\xC3\xA9union \xE2\x80\x94 \xE4\xBC\x9A\xE8\xAD\xB0 \xF0\x9F\x8E\xA4"},
      // A title that would otherwise add a listing line, or columns to one.
      {"Standup\n666\tzoom", "Standup\\n666\\tzoom"},
      {"a\r\x08\x07", "a\\r\\x08\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b]0;owned\x07\x1b[2J\x1b[31m", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      // C1 controls, as characters (CSI, NEL, OSC) and as raw bytes.
      {"\xC2\x9B"
       "31m \xC2\x85 \xC2\x9D",
       "\\u009b31m \\u0085 \\u009d"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      // Characters that reorder text or break lines.
      {"\xE2\x80\xAE"
       "gpj.exe",
       "\\u202egpj.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8F \xD8\x9C \xE2\x80\xA8\xE2\x80\xA9",
       "\\u2066x\\u2069 \\u200f \\u061c \\u2028\\u2029"},
      // A backslash is doubled, so a literal "\x1b" cannot pass for an escaped ESC.
      {"C:\\x1b\\n", "C:\\\\x1b\\\\n"},
      // Invalid UTF-8: every byte of it on its own, the valid text around it kept.
      {"ok\xFF", "ok\\xff"},
      {"\x80\xBF", "\\x80\\xbf"},
      {"\xC3", "\\xc3"},
      {"\xE4\xBC", "\\xe4\\xbc"},
      {"\xE4\xBCz", "\\xe4\\xbcz"},
      {"\xC0\xAF \xE0\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf"},                                      // overlong "/"
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                                                          // a surrogate
      {"\xF4\x90\x80\x80 \xF8\x88\x80\x80\x80", "\\xf4\\x90\\x80\\x80 \\xf8\\x88\\x80\\x80\\x80"},  // past U+10FFFF
      {"\xC3\xA9\xC3", "\xC3\xA9\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << testing::PrintToString(c.in);
}

// Whatever the bytes, what comes out holds no control byte and is valid UTF-8
// with no C1 control: every pair of bytes, alone and after the start of a
// three- and a four-byte sequence.
TEST(Printable, NothingATerminalActsOnGetsThrough) {
  auto check = [](const std::string& in) {
    const std::string out = printable(in);
    for (size_t i = 0; i < out.size();) {
      const auto b = uint8_t(out[i]);
      ASSERT_TRUE(b >= 0x20 && b != 0x7F) << testing::PrintToString(in);
      if (b < 0x80) {
        ++i;
        continue;
      }
      // Shown characters are at least U+00A0: C2 A0 and up.
      ASSERT_FALSE(b == 0xC2 && i + 1 < out.size() && uint8_t(out[i + 1]) < 0xA0) << testing::PrintToString(in);
      const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      ASSERT_TRUE(b >= 0xC2 && b <= 0xF4 && i + n <= out.size()) << testing::PrintToString(in);
      for (size_t k = 1; k < n; ++k) ASSERT_EQ(uint8_t(out[i + k]) & 0xC0, 0x80) << testing::PrintToString(in);
      // No overlong form, surrogate or value past U+10FFFF.
      const auto b1 = uint8_t(out[i + 1]);
      ASSERT_FALSE((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0) || (b == 0xF0 && b1 < 0x90) ||
                   (b == 0xF4 && b1 >= 0x90))
          << testing::PrintToString(in);
      i += n;
    }
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      check({char(a), char(b)});
      check({char(0xE2), char(a), char(b)});
      check({char(0xF0), char(0x9F), char(a), char(b)});
    }
  }
}

}  // namespace
}  // namespace qelo::record
