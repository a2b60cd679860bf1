// SPDX-License-Identifier: MIT
#include "request.h"
#include "test_support.h"
#include "transfer_conflict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qelo::transfer {
namespace {

using nlohmann::json;
using test::okLine;
using test::refusedLine;

// Checks how a request's text is turned into a Request and which texts are refused. The first
// tests call the field readers directly on small JSON objects. The intake tests hand whole texts
// to parseRequest, and in both groups a refusal has to arrive as a TransferConflict. The process
// tests then run the program itself, where a refusal shows as exit status 1 and the refusal line.
// They start from a request that succeeds without changing anything, so a refusal can be put down
// to the bytes the test altered.
TEST(StringRule, ControlAndFormatCharactersAreRefused) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"plain name.txt", false},
      {"", false},
      {"caf\xC3\xA9", false},       // é
      {"\xF0\x9F\x98\x80", false},  // U+1F600, outside the BMP
      {"tab\there", true},
      {"line\nfeed", true},
      {std::string("nul\0x", 5), true},
      {"del\x7F", true},
      {"\xC2\x85", true},               // U+0085 next line (Cc)
      {"zero\xE2\x80\x8Bwidth", true},  // U+200B (Cf)
      {"\xEF\xBB\xBF", true},           // U+FEFF (Cf)
      {"soft\xC2\xADhyphen", true},     // U+00AD (Cf)
      {"\xE2\x80\xAE", true},           // U+202E right-to-left override
      {"\xF3\xA0\x80\x81", true},       // U+E0001 language tag (Cf)
      {"\xFF", true},                   // not UTF-8
      {"\xED\xA0\x80", true},           // encoded surrogate
      {"\xC0\xAF", true},               // overlong "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasControlCharacter(c.text), c.control) << json(c.text.c_str()).dump();
    // Built as a value rather than parsed from text: nlohmann::json stores a string without
    // checking its encoding, so the rows that are not UTF-8 reach stringField unchanged instead of
    // failing in the parser.
    const json request = {{"key", c.text}};
    if (c.control) {
      EXPECT_THROW(stringField(request, "key"), TransferConflict);
    } else {
      EXPECT_EQ(stringField(request, "key"), c.text);
    }
  }
}

TEST(StringRule, OnlyStringsAreStrings) {
  const json request = json::parse(R"({"n": 1, "z": null, "a": [], "o": {}, "b": true, "s": "x"})");
  // No conversion takes place: the number 1 does not become "1", and null is refused just like a
  // missing key.
  for (const char* key : {"missing", "n", "z", "a", "o", "b"}) {
    EXPECT_THROW(stringField(request, key), TransferConflict) << key;
  }
  EXPECT_EQ(stringField(request, "s"), "x");
  // nullableField differs from stringField in this one case: an explicit null reads as nullopt. A
  // missing key still throws, so leaving a field out cannot pass for null.
  EXPECT_EQ(nullableField(request, "z"), std::nullopt);
  EXPECT_EQ(nullableField(request, "s"), "x");
  for (const char* key : {"missing", "n", "a"}) {
    EXPECT_THROW(nullableField(request, key), TransferConflict) << key;
  }
}

// A missing flag reads as false, but an explicit null is refused. Numbers count as true unless
// they equal zero. The rows 0.5 and 1e-300 would come out false if the value were first cut to an
// integer.
TEST(FlagRule, BooleansNumbersAndRefusedTypes) {
  struct Case {
    const char* value;  // JSON text; nullptr = key missing
    std::optional<bool> flag;
  } cases[] = {
      {nullptr, false}, {"true", true},   {"false", false}, {"0", false}, {"2", true}, {"-1", true},     {"0.0", false},
      {"0.5", true},    {"1e-300", true}, {"null", {}},     {"[]", {}},   {"{}", {}},  {"\"true\"", {}}, {"\"\"", {}},
  };
  for (const auto& c : cases) {
    json request = json::object();
    // Parsing the text gives the number kind a real request would have: nlohmann::json keeps 2 as
    // unsigned, -1 as signed and 0.5 as floating point, and flagField has to handle all three.
    if (c.value != nullptr) request["flag"] = json::parse(c.value);
    const std::string label = c.value ? c.value : "(missing)";
    if (c.flag) {
      EXPECT_EQ(flagField(request, "flag"), *c.flag) << label;
    } else {
      EXPECT_THROW(flagField(request, "flag"), TransferConflict) << label;
    }
  }
}

TEST(Witness, MustBeANameWithThePrefix) {
  // The bare prefix is already a valid witness; nothing has to follow it.
  for (const char* good : {".qelo-old-", ".qelo-old-1", ".qelo-old-7E0C3A55-x"}) {
    EXPECT_EQ(witnessField(json{{"witness", good}}), good);
  }
  // Separators are refused in front of the prefix as well as after it, so the witness stays a
  // single name, and the prefix is compared with its case.
  for (const char* bad : {"qelo-old-1", "x/.qelo-old-1", ".qelo-old-a/b", ".qelo-old-a\\b", ".QELO-OLD-1"}) {
    EXPECT_THROW(witnessField(json{{"witness", bad}}), TransferConflict) << bad;
  }
  // The prefix is 10 characters long, so 246 more make 256, one over the limit, while the 245
  // below make 255 and pass.
  EXPECT_THROW(witnessField(json{{"witness", ".qelo-old-" + std::string(246, 'x')}}), TransferConflict);
  EXPECT_NO_THROW(witnessField(json{{"witness", ".qelo-old-" + std::string(245, 'x')}}));
}

// Holds just the two fields parseRequest insists on. The operation and the root's identity are
// absent, and the accepted rows below show that parsing does not ask for them.
json intake(const std::string& root, const std::string& relative) { return {{"root", root}, {"relative", relative}}; }

TEST(Intake, RelativePathRules) {
  const std::string c255(255, 'c');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji127;
  // Shows that length is counted in UTF-16 units and not in bytes: 127 emoji are 254 units but 508
  // bytes. With "a" added they make 255 units and pass; with one more emoji they make 256 and are
  // refused.
  for (int i = 0; i < 127; ++i) emoji127 += emoji;
  std::string components128, components129;
  // 128 one-letter names and 127 slashes come to 255 units, and the path with 129 names to 257.
  // Both are far below the total length limit, so the number of components alone decides.
  for (int i = 0; i < 128; ++i) components128 += (i ? "/d" : "d");
  components129 = components128 + "/d";
  // 1024 and 1025 UTF-16 units, every component within 255.
  const std::string units1024 = c255 + "/" + c255 + "/" + c255 + "/" + std::string(254, 'c') + "/c";
  // Four names of 255, four slashes and one letter: 1020 + 4 + 1 = 1025. The path above has one
  // letter less in its fourth name, so the two differ just in total length.
  const std::string units1025 = c255 + "/" + c255 + "/" + c255 + "/" + c255 + "/c";

  struct Case {
    std::string relative;
    std::size_t components;  // 0 = refused
  } cases[] = {
      {"c.txt", 1},
      {"a/b/c.txt", 3},
      {c255, 1},
      {emoji127 + "a", 1},
      {components128, 128},
      {units1024, 5},
      {"...", 1},
      {".hidden", 1},
      {"", 0},
      {"/x", 0},
      {"~x", 0},
      {"a//b", 0},
      {"a/", 0},
      {"./a", 0},
      {"a/./b", 0},
      {"a/../b", 0},
      {"..", 0},
      {"a\\b/c", 0},
      {c255 + "c", 0},
      {emoji127 + emoji, 0},
      {components129, 0},
      {units1025, 0},
  };
  for (const auto& c : cases) {
    const std::string text = intake("/root", c.relative).dump();
    // Zero can stand for a refusal because an accepted path has at least one component; the empty
    // path is itself refused.
    if (c.components == 0) {
      EXPECT_THROW(parseRequest(text), TransferConflict) << c.relative.substr(0, 60);
    } else {
      const Request request = parseRequest(text);
      EXPECT_EQ(request.components.size(), c.components) << c.relative.substr(0, 60);
      EXPECT_EQ(request.root, "/root");
    }
  }
}

// A root may begin with "~/", although a relative path beginning with "~" is refused above.
// Leading blanks are not trimmed, so " /root" does not count as absolute.
TEST(Intake, RootMustBeAbsolute) {
  EXPECT_NO_THROW(parseRequest(intake("/", "x").dump()));
  EXPECT_NO_THROW(parseRequest(intake("~/x", "x").dump()));
  for (const char* root : {"", "root", "./root", " /root"}) {
    EXPECT_THROW(parseRequest(intake(root, "x").dump()), TransferConflict) << root;
  }
}

TEST(Intake, OnlyStrictJsonObjects) {
  const char* refused[] = {
      "",
      "[]",
      R"([{"root":"/r","relative":"x"}])",
      R"("text")",
      "null",
      R"({"root":"/r","relative":"x",})",
      R"({"root":"/r", /* c */ "relative":"x"})",
      R"({"root":"/r","relative":"x"} {})",
      R"({"root":"/r","relative":"x"} x)",
      R"({'root':'/r','relative':'x'})",
      "{\"root\":\"/r\",\"relative\":\"x\xFF\"}",
      R"({"root":"/r","relative":"\ud800"})",
      R"({"root":"/r","relative":"a\tb"})",
      R"({"root":"/r","relative":"a\u0009b"})",
      R"({"root":1,"relative":"x"})",
      R"({"root":"/r","relative":"x","expectedExecutable":1e400})",  // out of range
  };
  // Errors from the JSON library must come out as TransferConflict too; a parse_error that got
  // through would fail the check.
  for (const char* text : refused) {
    EXPECT_THROW(parseRequest(text), TransferConflict) << text;
  }
  EXPECT_NO_THROW(parseRequest(" \n{\"root\":\"/r\",\"relative\":\"x\"}\n "));
  // Nesting as deep as the size limit allows must not exhaust the stack.
  const std::size_t depth = maxRequestBytes / 2;
  // Half the limit in opening and half in closing brackets fills the allowed size. The result is
  // an array, which is refused at any depth.
  EXPECT_THROW(parseRequest(std::string(depth, '[') + std::string(depth, ']')), TransferConflict);
  std::string nested = "{\"root\":\"/r\",\"relative\":\"x\",\"n\":";
  // Each level costs six bytes, five for the opening text and one for its closing brace. With a
  // limit of 65536 and the 32 bytes already there, (65536 - 32 - 1) / 6 gives 10917 levels, and
  // the finished text is exactly 65536 bytes long.
  const std::size_t objects = (maxRequestBytes - nested.size() - 1) / 6;
  for (std::size_t i = 0; i < objects; ++i) nested += "{\"a\":";
  nested += "0" + std::string(objects, '}') + "}";
  EXPECT_LE(nested.size(), maxRequestBytes);
  // Accepted, so a field the program does not know is ignored, however deeply its value is nested.
  EXPECT_NO_THROW(parseRequest(nested));
}

// A request that succeeds without touching anything: apply with both
// digests null on a missing target.
std::string noOpRequest(const test::fs::path& root) {
  json request = test::rootRequest(root, "t.txt", "apply");
  request["expected"] = nullptr;
  request["desired"] = nullptr;
  request["witness"] = ".qelo-old-1";
  return request.dump();
}

TEST(IntakeProcess, SizeLimitIsExactly65536Bytes) {
  test::TempDir tmp;
  std::string request = noOpRequest(tmp.path());
  // Trailing blanks are legal after a JSON value, so the padding changes the size of the request
  // and not its meaning.
  request.resize(maxRequestBytes, ' ');
  const auto accepted = test::runTransfer(request);
  EXPECT_EQ(accepted.status, 0);
  EXPECT_EQ(accepted.out, okLine);

  request.push_back(' ');
  const auto refused = test::runTransfer(request);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, refusedLine);

  // Far beyond the limit the program must still answer, not hang.
  const auto huge = test::runTransfer(std::string(1 << 20, ' '));
  EXPECT_EQ(huge.out, refusedLine);
}

TEST(IntakeProcess, MalformedInputGivesTheRefusalLine) {
  using namespace std::string_literals;
  // The s suffix matters for the last input: as a plain C string it would end at its first byte
  // and merely repeat the empty case.
  for (const std::string& input : {""s, "{"s, "[]"s, "{\"operation\":\"apply\"}"s, "\0\x01"s}) {
    const auto outcome = test::runTransfer(input);
    EXPECT_EQ(outcome.status, 1) << json(input).dump();
    EXPECT_EQ(outcome.out, refusedLine) << json(input).dump();
  }
}

// The JSON parser stops at a NUL byte as if the input ended there; a request
// followed by a NUL and anything at all must not run.
TEST(IntakeProcess, ANulByteAnywhereRefuses) {
  test::TempDir tmp;
  const std::string request = noOpRequest(tmp.path());
  ASSERT_EQ(test::runTransfer(request).out, okLine);  // runs without the NUL
  for (const std::string& input :
       {request + '\0', request + '\0' + "garbage", request + '\0' + request, std::string(1, '\0') + request}) {
    // Makes sure the NUL survived building the string; without it the rows would test an ordinary
    // request.
    ASSERT_NE(input.find('\0'), std::string::npos);
    EXPECT_THROW(parseRequest(input), TransferConflict) << json(input).dump();
    const auto outcome = test::runTransfer(input);
    EXPECT_EQ(outcome.status, 1) << json(input).dump();
    EXPECT_EQ(outcome.out, refusedLine) << json(input).dump();
  }
}

}  // namespace
}  // namespace qelo::transfer
