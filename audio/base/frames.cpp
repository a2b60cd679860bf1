// SPDX-License-Identifier: MIT
#include "audio/base/frames.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/base/log.h"
#include "audio/dispatch/clock.h"

namespace qelo::base {

std::recursive_mutex outputLock;

std::optional<std::string> encodeFrame(uint8_t kind, std::span<const std::byte> payload) {
  if (payload.size() > kMaxFramePayload) return std::nullopt;
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(kind));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

namespace {

// A binary value never comes from JSON text: as a leaf of a message it can
// only be one of ours.
constexpr uint8_t kRawNumberSubtype = 'n';

bool isRawNumber(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

bool finiteEverywhere(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!finiteEverywhere(e)) return false;
    }
  }
  return true;
}

// Invalid UTF-8 in a string becomes U+FFFD rather than failing the message.
std::string dumpLeaf(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Compact, keys in the object's own (sorted) order: the library's writer,
// but for raw numbers, which go out as their text.
void write(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out.push_back(',');
      out += dumpLeaf(Json(it.key()));
      out.push_back(':');
      write(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out.push_back(',');
      write(*it, out);
    }
    out.push_back(']');
  } else if (isRawNumber(v)) {
    const auto& text = v.get_binary();
    out.append(text.begin(), text.end());
  } else {
    out += dumpLeaf(v);
  }
}

}  // namespace

Json rawNumber(std::string_view text) {
  return Json::binary(std::vector<uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

std::optional<std::string> encodeJSON(const Json& value) {
  if (!finiteEverywhere(value)) return std::nullopt;
  std::string text;
  try {
    write(value, text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // A solidus can only occur inside a string, where "\/" is its escaped form.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// Monotonic nanoseconds of the last progress of the write in progress; 0 while
// none is. Only writeAll writes it, under outputLock.
std::atomic<int64_t> writeProgressAt{0};

int64_t monotonicNanos() { return int64_t(dispatch::monotonicNanoseconds()); }

}  // namespace

void writeAll(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  size_t left = bytes.size();
  writeProgressAt = monotonicNanos();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The parent gave us a non-blocking pipe: wait until it takes more.
        // A closed pipe wakes the poll too, and the next write fails for good.
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      ::_exit(0);  // the parent stopped listening: end quietly, at once
    }
    p += n;
    left -= static_cast<size_t>(n);
    writeProgressAt = monotonicNanos();
  }
  writeProgressAt = 0;
}

double stdoutStalledSeconds() {
  const int64_t since = writeProgressAt;
  return since == 0 ? 0.0 : static_cast<double>(monotonicNanos() - since) / 1e9;
}

void sendFrame(uint8_t kind, std::span<const std::byte> payload) {
  auto frame = encodeFrame(kind, payload);
  if (!frame) {
    log("a frame of " + std::to_string(payload.size()) + " bytes does not fit its length field; not written");
    return;
  }
  std::lock_guard lock(outputLock);
  writeAll(std::as_bytes(std::span(*frame)));
}

void sendJSON(const Json& object) {
  auto text = encodeJSON(object);
  if (!text) return;
  sendFrame(kJsonFrame, std::as_bytes(std::span(*text)));
}

std::optional<std::string> replyPayload(const std::optional<Json>& id, Json object, size_t limit) {
  object["id"] = id.value_or(Json(nullptr));
  auto text = encodeJSON(object);
  if (!text || text->size() <= limit) return text;
  log("a reply of " + std::to_string(text->size()) + " bytes is too long for a frame; answered reply-too-large");
  // The id came in on one command line, which is far shorter than a frame.
  return encodeJSON(Json{{"error", "reply-too-large"}, {"id", object["id"]}, {"ok", false}});
}

void reply(const std::optional<Json>& id, Json object) {
  auto text = replyPayload(id, std::move(object));
  if (!text) return;
  sendFrame(kJsonFrame, std::as_bytes(std::span(*text)));
}

void fail(const std::optional<Json>& id, const std::string& code) { reply(id, Json{{"error", code}, {"ok", false}}); }

}  // namespace qelo::base
