// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/base/frames.h"
#include "audio/base/host_time.h"
#include "audio/base/log.h"
#include "audio/tests/support/capture.h"

using namespace qelo::base;
using qelo::testing::captureOutput;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sent(const std::function<void()>& run) { return captureOutput(run).out; }

// The kind-0 frame that carries text.
std::string jsonFrame(const std::string& text) {
  std::vector<std::byte> payload(text.size());
  std::memcpy(payload.data(), text.data(), text.size());
  return encodeFrame(kJsonFrame, payload).value();
}

}  // namespace

TEST(FrameOutput, HeaderIsKindThenLittleEndianLength) {
  EXPECT_EQ(hex(sent([] { sendFrame(0, {}); })), "00 00 00 00 00");

  std::vector<std::byte> audio(300, std::byte{0x7F});
  std::string frame = sent([&] { sendFrame(kMeFrame, audio); });
  ASSERT_EQ(frame.size(), 305u);
  EXPECT_EQ(hex(frame.substr(0, 5)), "01 2C 01 00 00");
  EXPECT_EQ(frame.substr(5), std::string(300, '\x7F'));

  // All four length bytes are used.
  std::vector<std::byte> big(0x020304);
  EXPECT_EQ(hex(encodeFrame(kThemFrame, big).value().substr(0, 5)), "02 04 03 02 00");
}

// A payload the 32-bit length cannot say would go out with its length
// wrapped, and every frame after it would be misread: it is refused, and
// nothing at all is written. (The payload is mapped, never touched.)
TEST(FrameOutput, APayloadTooLongForTheLengthFieldIsNotWritten) {
  const size_t size = size_t{UINT32_MAX} + 1;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::span<const std::byte> payload(static_cast<const std::byte*>(mapped), size);
  EXPECT_FALSE(encodeFrame(kJsonFrame, payload));
  auto captured = captureOutput([&] { sendFrame(kJsonFrame, payload); });
  ::munmap(mapped, size);
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "qelo-audio: a frame of 4294967296 bytes does not fit its length field; not written\n");
}

// A reply too long for a frame is answered all the same, with its id.
TEST(FrameOutput, AReplyTooLongForAFrameIsAnsweredReplyTooLarge) {
  const Json object = {{"ok", true}, {"processes", {{{"name", std::string(100, 'x')}}}}};
  std::optional<std::string> fits, tooLong;
  auto captured = captureOutput([&] {
    fits = replyPayload(Json("a/b"), object, 200);
    tooLong = replyPayload(Json("a/b"), object, 100);
  });
  EXPECT_EQ(fits, R"({"id":"a\/b","ok":true,"processes":[{"name":")" + std::string(100, 'x') + R"("}]})");
  EXPECT_EQ(tooLong, R"({"error":"reply-too-large","id":"a\/b","ok":false})");
  EXPECT_EQ(captured.err, "qelo-audio: a reply of 149 bytes is too long for a frame; answered reply-too-large\n");
}

TEST(FrameOutput, ConsecutiveFramesFollowEachOtherWithNothingBetween) {
  std::vector<std::byte> two{std::byte{1}, std::byte{2}};
  std::string out = sent([&] {
    sendFrame(kThemFrame, two);
    sendJSON({{"event", "ended"}});
  });
  EXPECT_EQ(out, std::string("\x02\x02\x00\x00\x00\x01\x02", 7) + jsonFrame(R"({"event":"ended"})"));
}

TEST(FrameOutput, ReplyPutsTheIdInPlaceAndKeepsItsJsonType) {
  struct Case {
    std::optional<Json> id;
    Json object;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{"ok", true}}, R"({"id":null,"ok":true})"},
      {Json(nullptr), {{"ok", true}}, R"({"id":null,"ok":true})"},
      {Json(7), {{"ok", true}, {"id", "stale"}}, R"({"id":7,"ok":true})"},
      {Json("7"), {{"ok", true}}, R"({"id":"7","ok":true})"},
      {Json{{"n", 1}}, {{"ok", true}}, R"({"id":{"n":1},"ok":true})"},
      {Json::array({1, "a"}), {{"ok", true}}, R"({"id":[1,"a"],"ok":true})"},
      {Json(3),
       {{"systemAudio", "prompt"}, {"ok", true}, {"microphone", "granted"}},
       R"({"id":3,"microphone":"granted","ok":true,"systemAudio":"prompt"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent([&] { reply(c.id, c.object); }), jsonFrame(c.payload)) << c.payload;
  }
}

TEST(FrameOutput, FailSendsErrorAndOkFalse) {
  EXPECT_EQ(sent([] { fail(Json(7), "unknown-command"); }),
            jsonFrame(R"({"error":"unknown-command","id":7,"ok":false})"));
  EXPECT_EQ(sent([] { fail(std::nullopt, "bad-request"); }),
            jsonFrame(R"({"error":"bad-request","id":null,"ok":false})"));
}

TEST(JsonEncoding, CompactSortedEscaped) {
  struct Case {
    Json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Sorted at every level, in byte order (upper case before lower case).
      {{{"b", {{"z", 1}, {"a", 2}}}, {"a", Json::array({{{"y", 1}, {"x", 2}}})}, {"B", false}},
       R"({"B":false,"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})"},
      // A solidus in values and keys.
      {{{"title", "A/B"}}, R"({"title":"A\/B"})"},
      {{{"a/b", "//"}}, R"({"a\/b":"\/\/"})"},
      // Quote, reverse solidus, control characters escaped; non-ASCII as UTF-8.
      {{{"s", "q\"r\\n\n\x01"}}, "{\"s\":\"q\\\"r\\\\n\\n\\u0001\"}"},
      {{{"s", "Zoë — 通话"}}, "{\"s\":\"Zoë — 通话\"}"},
      {{{"n", -3}, {"u", 4294967295u}, {"f", 0.5}, {"t", true}, {"z", nullptr}},
       R"({"f":0.5,"n":-3,"t":true,"u":4294967295,"z":null})"},
      {Json::object(), "{}"},
      // A number kept as its text goes out as that text, wherever it is.
      {{{"id", rawNumber("123456789012345678901234567890")}}, R"({"id":123456789012345678901234567890})"},
      {{{"id", {{"b", Json::array({rawNumber("1.50"), rawNumber("-1E+2")})}, {"a/", 1}}}},
       R"({"id":{"a\/":1,"b":[1.50,-1E+2]}})"},
  };
  for (const auto& c : cases) {
    auto text = encodeJSON(c.value);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(JsonEncoding, UnwritableObjectIsDroppedSilently) {
  const Json bad = {{"x", Json::array({1.0, std::numeric_limits<double>::infinity()})}};
  EXPECT_FALSE(encodeJSON(bad));
  EXPECT_FALSE(encodeJSON({{"x", std::numeric_limits<double>::quiet_NaN()}}));
  auto captured = captureOutput([&] {
    sendJSON(bad);
    reply(Json(1), bad);
  });
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "");
}

TEST(Diagnostics, LogWritesOneLineToStandardErrorOnly) {
  auto captured = captureOutput([] { log("x"); });
  EXPECT_EQ(captured.err, "qelo-audio: x\n");
  EXPECT_EQ(captured.err.size(), 14u);
  EXPECT_EQ(captured.out, "");

  EXPECT_EQ(captureOutput([] { log("ignored a line that is not a JSON object"); }).err,
            "qelo-audio: ignored a line that is not a JSON object\n");
}

TEST(HostClock, HostSecondsUsesTheTimebase) {
  const auto saved = timebase;
  timebase = {1, 1};
  EXPECT_EQ(hostSeconds(1'000'000'000), 1.0);
  EXPECT_EQ(hostSeconds(0), 0.0);
  EXPECT_EQ(hostSeconds(1'500'000), 0.0015);
  timebase = {125, 3};
  EXPECT_EQ(hostSeconds(24'000'000'000), 1000.0);
  EXPECT_EQ(hostSeconds(0), 0.0);
  timebase = saved;
}
