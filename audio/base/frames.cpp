// SPDX-License-Identifier: MIT
#include "audio/base/frames.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qelo::base {

std::recursive_mutex outputLock;

std::string encodeFrame(uint8_t kind, std::span<const std::byte> payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(kind));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

namespace {

bool finiteEverywhere(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!finiteEverywhere(e)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> encodeJSON(const Json& value) {
  if (!finiteEverywhere(value)) return std::nullopt;
  std::string text;
  try {
    // Invalid UTF-8 in a string becomes U+FFFD rather than failing the message.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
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

int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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
  std::string frame = encodeFrame(kind, payload);
  std::lock_guard lock(outputLock);
  writeAll(std::as_bytes(std::span(frame)));
}

void sendJSON(const Json& object) {
  auto text = encodeJSON(object);
  if (!text) return;
  sendFrame(kJsonFrame, std::as_bytes(std::span(*text)));
}

void reply(const std::optional<Json>& id, Json object) {
  object["id"] = id.value_or(Json(nullptr));
  sendJSON(object);
}

void fail(const std::optional<Json>& id, const std::string& code) { reply(id, Json{{"error", code}, {"ok", false}}); }

}  // namespace qelo::base
