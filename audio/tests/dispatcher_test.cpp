// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/control/commands.h"
#include "audio/control/dispatcher.h"
#include "audio/tests/support/capture.h"

using namespace qelo::control;
using qelo::testing::captureOutput;

namespace {

const std::string kIgnored = "qelo-audio: ignored a line that is not a JSON object\n";

// stdout as a list of kind-0 payloads; a malformed stream fails the test.
std::vector<std::string> payloads(const std::string& out) {
  std::vector<std::string> list;
  size_t at = 0;
  while (at < out.size()) {
    EXPECT_GE(out.size() - at, 5u);
    if (out.size() - at < 5) break;
    EXPECT_EQ(out[at], '\0');
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<uint8_t>(out[at + 1 + i])) << (8 * i);
    list.push_back(out.substr(at + 5, n));
    at += 5 + n;
  }
  return list;
}

// An array nested depth levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(Dispatcher, MatchesTheFiveNamesExactly) {
  EXPECT_EQ(findCommand("processes"), &processesCommand);
  EXPECT_EQ(findCommand("permissions"), &permissionsCommand);
  EXPECT_EQ(findCommand("request"), &requestCommand);
  EXPECT_EQ(findCommand("start"), &startCommand);
  EXPECT_EQ(findCommand("stop"), &stopCommand);
  using namespace std::string_view_literals;
  for (std::string_view other :
       {""sv, "Stop"sv, "STOP"sv, "stop "sv, " stop"sv, "sto"sv, "stopp"sv, "process"sv, "stop\0"sv}) {
    EXPECT_EQ(findCommand(other), nullptr) << testing::PrintToString(std::string(other));
  }
}

TEST(Dispatcher, AnswersOrIgnoresEachLine) {
  struct Case {
    std::string line;
    std::vector<std::string> replies;  // kind-0 payloads on stdout
    bool diagnostic;                   // one "ignored" line on stderr
  };
  const std::string unknown = R"("error":"unknown-command",)";
  const std::vector<Case> cases = {
      // Wrong case, no cmd, cmd of the wrong type: answered, with the id.
      {R"({"id":"a","cmd":"Stop"})", {R"({"error":"unknown-command","id":"a","ok":false})"}, false},
      {R"({"id":5})", {R"({"error":"unknown-command","id":5,"ok":false})"}, false},
      {R"({"id":5,"cmd":5})", {R"({"error":"unknown-command","id":5,"ok":false})"}, false},
      {R"({"id":5,"cmd":null})", {R"({"error":"unknown-command","id":5,"ok":false})"}, false},
      {R"({"id":5,"cmd":["stop"]})", {R"({"error":"unknown-command","id":5,"ok":false})"}, false},
      {R"({"cmd":"nope"})", {R"({"error":"unknown-command","id":null,"ok":false})"}, false},
      {R"({})", {R"({"error":"unknown-command","id":null,"ok":false})"}, false},
      // The id comes back with its JSON type, whatever it is.
      {R"({"id":"7","cmd":"x"})", {"{" + unknown + R"("id":"7","ok":false})"}, false},
      {R"({"id":7,"cmd":"x"})", {"{" + unknown + R"("id":7,"ok":false})"}, false},
      {R"({"id":-2.5,"cmd":"x"})", {"{" + unknown + R"("id":-2.5,"ok":false})"}, false},
      {R"({"id":{"n":1,"a":[true]},"cmd":"x"})", {"{" + unknown + R"("id":{"a":[true],"n":1},"ok":false})"}, false},
      {R"({"id":null,"cmd":"x"})", {"{" + unknown + R"("id":null,"ok":false})"}, false},
      {R"({"id":false,"cmd":"x"})", {"{" + unknown + R"("id":false,"ok":false})"}, false},
      {R"({"id":"a/b","cmd":"x"})", {"{" + unknown + R"("id":"a\/b","ok":false})"}, false},
      // Numbers come back as they were written, also where a double would
      // change them, and anywhere inside the id; integers that fit 64 bits
      // in their shortest form.
      {R"({"id":123456789012345678901234567890,"cmd":"x"})",
       {"{" + unknown + R"("id":123456789012345678901234567890,"ok":false})"},
       false},
      {R"({"id":-18446744073709551616,"cmd":"x"})",
       {"{" + unknown + R"("id":-18446744073709551616,"ok":false})"},
       false},
      {R"({"id":18446744073709551615,"cmd":"x"})", {"{" + unknown + R"("id":18446744073709551615,"ok":false})"}, false},
      {R"({"id":-9223372036854775808,"cmd":"x"})", {"{" + unknown + R"("id":-9223372036854775808,"ok":false})"}, false},
      {R"({"id":1E2,"cmd":"x"})", {"{" + unknown + R"("id":1E2,"ok":false})"}, false},
      {R"({"id":0.10,"cmd":"x"})", {"{" + unknown + R"("id":0.10,"ok":false})"}, false},
      {R"({"id":-0.0e-0,"cmd":"x"})", {"{" + unknown + R"("id":-0.0e-0,"ok":false})"}, false},
      {R"({"id": { "z" : [ 1.0 , 98765432109876543210987 ], "a":"/" } ,"cmd":"x"})",
       {"{" + unknown + R"("id":{"a":"\/","z":[1.0,98765432109876543210987]},"ok":false})"},
       false},
      // Only the id: a number elsewhere is read as a number.
      {R"({"id":1,"cmd":"x","pids":[1.5],"n":{"id":2.50}})", {"{" + unknown + R"("id":1,"ok":false})"}, false},
      // A lone surrogate escape stands for no character: U+FFFD, as for a
      // byte that is not UTF-8; a pair is its character; an escaped
      // backslash before "u" is no escape.
      {R"({"id":"\ud800","cmd":"x"})", {"{" + unknown + "\"id\":\"\xEF\xBF\xBD\",\"ok\":false}"}, false},
      {R"({"id":"a\uDC00\ud83d","cmd":"x"})",
       {"{" + unknown + "\"id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":false}"},
       false},
      {R"({"id":"\ud800\ud83d\ude00","cmd":"x"})",
       {"{" + unknown + "\"id\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\",\"ok\":false}"},
       false},
      {R"({"id":"\\ud800","cmd":"x"})", {"{" + unknown + R"("id":"\\ud800","ok":false})"}, false},
      {R"({"id":7,"cmd":"\ud800"})", {"{" + unknown + R"("id":7,"ok":false})"}, false},
      // Whitespace around the object is allowed; other keys are ignored.
      {" \t{\"cmd\":\"x\",\"extra\":[1]}\r ", {"{" + unknown + R"("id":null,"ok":false})"}, false},
      // Not one JSON object: one diagnostic, no reply.
      {"[1,2]", {}, true},
      {R"("stop")", {}, true},
      {"5", {}, true},
      {"null", {}, true},
      {R"({"id":1,)", {}, true},
      {R"("cmd":"stop"})", {}, true},
      {R"({"id":1,"cmd":"x"} {"id":2,"cmd":"x"})", {}, true},
      {R"({"id":1,"cmd":"x"}x)", {}, true},
      {R"({"id":1,"cmd":"x"} // note)", {}, true},
      {R"({'id':1})", {}, true},
      {R"({"id":1e999,"cmd":"x"})", {}, true},  // too large for a double
      {"not json", {}, true},
      {"\xEF\xBF\xBD", {}, true},
      // A NUL byte anywhere: after the object, inside a string, before it.
      {std::string(R"({"id":1,"cmd":"stop"})") + '\0' + "junk", {}, true},
      {std::string(R"({"id":1,"cmd":"stop"})") + '\0', {}, true},
      {std::string(R"({"id":"a)") + '\0' + R"(b","cmd":"x"})", {}, true},
      {std::string(1, '\0') + R"({"id":1,"cmd":"x"})", {}, true},
      // Nesting: deep is fine, absurdly deep is refused (brackets inside
      // strings do not count).
      {R"({"cmd":"x","id":)" + nested(511) + "}",
       {"{" + unknown + R"("id":)" + nested(511) + R"(,"ok":false})"},
       false},
      {R"({"cmd":"x","id":[")" + std::string(2000, '[') + R"("]})",
       {"{" + unknown + R"("id":[")" + std::string(2000, '[') + R"("],"ok":false})"},
       false},
      {R"({"cmd":"x","id":)" + nested(512) + "}", {}, true},
      {R"({"cmd":"x","id":)" + nested(200000) + "}", {}, true},
  };
  for (const auto& c : cases) {
    auto captured = captureOutput([&] { handle(c.line); });
    EXPECT_EQ(payloads(captured.out), c.replies) << c.line;
    EXPECT_EQ(captured.err, c.diagnostic ? kIgnored : "") << c.line;
  }
}
