// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/base/line_text.h"
#include "audio/control/line_reader.h"

using namespace qelo::base;
using qelo::control::LineSplitter;
using qelo::control::readLines;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(LineText, ReplacesEachMaximalSubpartOfIllFormedUTF8) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain {\"cmd\":1}", "plain {\"cmd\":1}"},
      // Well-formed at the edges of each length class.
      {"\x7F\xC2\x80\xDF\xBF", "\x7F\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Bytes that can never start a sequence: one replacement each.
      {"\x80", R},
      {"a\xBF\x80z", "a" + R + R + "z"},
      {"\xC0\xAF", R + R},  // overlong "/"
      {"\xC1\xBF", R + R},
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xFF\xFE", R + R},
      // Overlong, surrogate and out-of-range forms break at their second byte.
      {"\xE0\x80\xAF", R + R + R},
      {"\xED\xA0\x80", R + R + R},  // U+D800
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // U+110000
      // A truncated sequence is one replacement; the byte that ends it is kept.
      {"\xE2\x82", R},
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98"
       "\"",
       R + "\""},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC3"
       "\xC3\xA9",
       R + "\xC3\xA9"},
      // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceInvalidUTF8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(LineText, BlankMeansOnlyTabsAndSpaceSeparators) {
  struct Case {
    std::string line;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"", true},
      {" ", true},
      {"\t \t", true},
      {"\xC2\xA0", true},                  // U+00A0
      {"\xE1\x9A\x80", true},              // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A", true},  // U+2000, U+200A
      {"\xE2\x80\xAF\xE2\x81\x9F", true},  // U+202F, U+205F
      {"\xE3\x80\x80 \t", true},           // U+3000
      {"\r", false},                       // not a space separator
      {"\n", false},
      {"\v", false},
      {"\f", false},
      {"\xE2\x80\x8B", false},  // U+200B zero width space (Cf)
      {"\xE2\x80\xA8", false},  // U+2028 line separator (Zl)
      {"\xC2\x85", false},      // U+0085
      {"\xEF\xBB\xBF", false},  // U+FEFF
      {" x ", false},
      {"\xE2\x80", false},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(isBlankLine(c.line), c.blank) << testing::PrintToString(c.line);
}

TEST(LineSplitter, CutsAtLineFeedAndDropsOnlyTheCarriageReturnBeforeIt) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\r\n\n\r\n", {"", "", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"last", {"last"}},  // no line feed at the end
      {"x\nlast\r", {"x", "last\r"}},
      {"  {\"id\":1}  \n", {"  {\"id\":1}  "}},
  };
  for (const auto& c : cases) {
    // Fed whole, and one byte at a time: the cut must not depend on chunking.
    for (size_t chunk : {c.stream.size() + 1, size_t{1}}) {
      LineSplitter s;
      std::vector<std::string> got;
      for (size_t i = 0; i < c.stream.size(); i += chunk) {
        s.append(std::string_view(c.stream).substr(i, chunk));
        while (auto line = s.next()) got.push_back(*line);
      }
      while (auto line = s.finish()) got.push_back(*line);
      EXPECT_EQ(got, c.lines) << testing::PrintToString(c.stream) << " chunk " << chunk;
    }
  }
}

// A line longer than the limit is left out whole, with one call in its
// place, whether its LF comes with it or long after, or never.
TEST(LineSplitter, ALineLongerThanTheLimitIsDiscardedInItsPlace) {
  const std::string kDiscarded = "<discarded>";
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"abcd\nabcde\nxy\n", {"abcd", kDiscarded, "xy"}},
      {"abc\r\nabcd\r\n", {"abc", kDiscarded}},  // the CR before the LF counts
      {"a\nabcdefghijklmnop\nb\nabcdefghij", {"a", kDiscarded, "b", kDiscarded}},
      {"abcdefgh\n\nabcdefgh\nz", {kDiscarded, "", kDiscarded, "z"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {c.stream.size() + 1, size_t{3}, size_t{1}}) {
      std::vector<std::string> got;
      LineSplitter s(4, [&] { got.push_back(kDiscarded); });
      for (size_t i = 0; i < c.stream.size(); i += chunk) {
        s.append(std::string_view(c.stream).substr(i, chunk));
        while (auto line = s.next()) got.push_back(*line);
      }
      while (auto line = s.finish()) got.push_back(*line);
      EXPECT_EQ(got, c.lines) << testing::PrintToString(c.stream) << " chunk " << chunk;
    }
  }
}

// A long line arrives in many chunks; searching all of it again for every
// chunk makes the work grow with the square of its length (a 16 MiB line in
// 64-byte chunks then scans 2 TiB). The budget is far above what one pass
// takes, even under a sanitizer on a loaded machine.
TEST(LineSplitter, ALongLineInManySmallChunksTakesOnePass) {
  const std::string chunk(64, 'x');
  const size_t chunks = (16u << 20) / chunk.size();
  const auto budget = std::chrono::seconds(10);
  const auto started = std::chrono::steady_clock::now();
  LineSplitter s(chunks * chunk.size());
  for (size_t i = 0; i < chunks; ++i) {
    s.append(chunk);
    ASSERT_FALSE(s.next());
    if (i % 4096 == 0) {
      ASSERT_LT(std::chrono::steady_clock::now() - started, budget) << "after " << i << " chunks";
    }
  }
  s.append("\n");
  auto line = s.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), chunks * chunk.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, budget);
}

TEST(LineReader, DeliversRepairedNonBlankLinesInOrderUntilEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    // Written in pieces that cut a multi-byte character and a CR LF apart.
    for (std::string_view piece : {"one\r", "\n \t\n\r\n\xC2", "\xA0\n\xE2\x82 two\n", "\xC3", "\xA9 three"}) {
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
  });
  std::vector<std::string> lines;
  readLines(fds[0], [&](const std::string& line) { lines.push_back(line); });
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", R + " two", "\xC3\xA9 three"}));
}
