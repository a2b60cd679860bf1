// SPDX-License-Identifier: MIT
#pragma once

// A run of the real qelo-audio read as a recording: its frames gathered into
// the two channels and its messages, commands sent and answered, and the
// measures the whole-program tests take of what it recorded (tones, the lag
// between the channels), whichever sound server it records from.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tests/support/audio_process.h"
#include "audio/tests/support/child.h"
#include "audio/tests/support/frames.h"
#include "audio/tests/support/tones.h"
#include "audio/tests/support/wait_for.h"

namespace qelo::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What a recording logged, less the one line that tells whether its capture
// callbacks run with realtime priority (logged whenever it captured at all;
// that depends on the machine, not on the recording).
inline std::string problemsIn(std::string err) {
  const std::string note = "qelo-audio: audio callbacks run with";  // "with" or "without"
  if (auto at = err.find(note); at != std::string::npos) err.erase(at, err.find('\n', at) + 1 - at);
  return err;
}

inline constexpr double kRate = 16000;

// Everything a run of qelo-audio wrote, in order, with the faults of its
// framing: audio comes in pairs, a `me` frame directly followed by a `them`
// frame of the same length.
struct Stream {
  std::vector<int16_t> me, them;
  struct Message {
    json value;
    size_t samplesBefore;  // samples per channel that preceded it
    Clock::time_point arrived;
  };
  std::vector<Message> messages;
  std::vector<std::string> faults;
  size_t audioPairs = 0;

  // The frame's JSON, or the audio appended.
  void take(const Frame& f);
  // The last `seconds` of a channel as floats in [-1, 1).
  static std::vector<float> tail(const std::vector<int16_t>& x, double seconds);

 private:
  std::optional<size_t> pendingMe_;
};

inline void Stream::take(const Frame& f) {
  auto appendTo = [&](std::vector<int16_t>& out) {
    if (f.payload.size() % 2) {
      faults.push_back("odd audio payload of " + std::to_string(f.payload.size()) + " bytes");
      return;
    }
    const auto samples = f.samples();
    out.insert(out.end(), samples.begin(), samples.end());
  };
  switch (f.kind) {
    case 0:
      if (pendingMe_) faults.push_back("JSON between a me frame and its them frame");
      messages.push_back({f.json(), me.size(), Clock::now()});
      break;
    case 1:
      if (pendingMe_) faults.push_back("two me frames in a row");
      pendingMe_ = f.payload.size();
      appendTo(me);
      break;
    case 2:
      if (!pendingMe_)
        faults.push_back("them frame without a me frame before it");
      else if (*pendingMe_ != f.payload.size())
        faults.push_back("me frame of " + std::to_string(*pendingMe_) + " bytes, them frame of " +
                         std::to_string(f.payload.size()));
      pendingMe_.reset();
      ++audioPairs;
      appendTo(them);
      break;
    default:
      faults.push_back("frame of kind " + std::to_string(f.kind));
  }
}

inline std::vector<float> Stream::tail(const std::vector<int16_t>& x, double seconds) {
  size_t n = std::min(x.size(), size_t(seconds * kRate));
  std::vector<float> out;
  out.reserve(n);
  for (size_t i = x.size() - n; i < x.size(); ++i) out.push_back(float(x[i]) / 32768.0f);
  return out;
}

// Reads frames into s until a JSON object for which done() holds; that
// object, or nullopt when the output ends or the timeout passes first.
inline std::optional<json> readUntil(AudioProcess& p, Stream& s, const std::function<bool(const json&)>& done,
                                     std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto f = p.readFrame(std::max(left, 1ms));
    if (!f) return std::nullopt;
    s.take(*f);
    if (f->kind == 0 && done(s.messages.back().value)) return s.messages.back().value;
  }
  return std::nullopt;
}

inline std::function<bool(const json&)> replyTo(int id) {
  return [id](const json& j) { return j.contains("id") && j["id"] == id; };
}

// Sends a command and reads up to its reply, keeping the audio before it.
inline std::optional<json> command(AudioProcess& p, Stream& s, json cmd, std::chrono::milliseconds timeout = 10s) {
  const int id = cmd["id"];
  if (!p.sendLine(cmd)) return std::nullopt;
  return readUntil(p, s, replyTo(id), timeout);
}

// Reads frames for the given time; JSON that arrives meanwhile is kept too.
inline void collectFor(AudioProcess& p, Stream& s, std::chrono::milliseconds window) {
  readUntil(
      p, s, [](const json&) { return false; }, window);
}

// Power of a frequency in 16 kHz samples, and whether it stands out over another.
inline double power(const std::vector<float>& x, double f) { return tonePower(x, f, kRate); }
inline bool carries(const std::vector<float>& x, double f, double other) {
  return power(x, f) > 1e-3 && power(x, f) > 100 * power(x, other);
}

struct Lag {
  int samples = 0;  // positive: `them` carries the sound later than `me`
  double correlation = 0;
};

// The lag within ±maxLag at which `window` samples of `them` from `start` on
// best match `me`, by normalised cross-correlation; nothing when the
// recording is too short for it.
inline Lag lagAt(const std::vector<int16_t>& me, const std::vector<int16_t>& them, size_t start, size_t window,
                 int maxLag) {
  const size_t n = std::min(me.size(), them.size());
  if (start < size_t(maxLag) || start + window + size_t(maxLag) > n) return {};
  double meEnergy = 0;
  for (size_t i = 0; i < window; ++i) meEnergy += double(me[start + i]) * me[start + i];
  Lag best;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double dot = 0, themEnergy = 0;
    for (size_t i = 0; i < window; ++i) {
      const double t = them[size_t(int64_t(start + i) + lag)];
      dot += double(me[start + i]) * t;
      themEnergy += t * t;
    }
    const double c = meEnergy > 0 && themEnergy > 0 ? dot / std::sqrt(meEnergy * themEnergy) : 0;
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

// The same for the last second of the recording.
inline Lag bestLag(const std::vector<int16_t>& me, const std::vector<int16_t>& them, int maxLag) {
  const size_t window = 16000;
  const size_t n = std::min(me.size(), them.size());
  if (n < window + 2 * size_t(maxLag)) return {};
  return lagAt(me, them, n - window - size_t(maxLag), window, maxLag);
}

// The children of a process, from /proc.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// The first process below pid (up to four levels) whose executable is named
// binary: the host pid of a program started inside a sandbox.
inline std::optional<pid_t> descendantNamed(pid_t pid, const std::string& binary, int depth = 4) {
  for (pid_t c : childrenOf(pid)) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename() == binary) return c;
    if (depth > 1)
      if (auto found = descendantNamed(c, binary, depth - 1)) return found;
  }
  return std::nullopt;
}

// A recording framed as it should be: no fault, and as much audio on `me` as
// on `them`.
inline void expectWellFramed(const Stream& s) {
  EXPECT_TRUE(s.faults.empty()) << s.faults.front();
  EXPECT_EQ(s.me.size(), s.them.size());
}

// "start" with the given pids (and any further fields), retried while the players are not known to
// the audio server yet (a fresh player takes a moment to connect).
inline std::optional<json> startOn(AudioProcess& p, Stream& s, const json& pids, int id,
                                   const json& more = json::object()) {
  std::optional<json> reply;
  json start = more;
  start.update({{"id", id}, {"cmd", "start"}, {"pids", pids}});
  waitFor(
      [&] {
        reply = command(p, s, start);
        return !reply || (*reply)["ok"] == true || reply->value("error", "") != "process-not-found";
      },
      5s);
  return reply;
}

// The entry of "processes" for a pid, waited for; null when it never came.
// seen, when given, gets the last list; all lists the processes that only
// play, too.
inline json listedEntry(AudioProcess& p, Stream& s, pid_t pid, int& id, json* seen = nullptr, bool all = false) {
  json entry;
  json listed;
  waitFor(
      [&] {
        json list = {{"id", ++id}, {"cmd", "processes"}};
        if (all) list["all"] = true;
        auto reply = command(p, s, list);
        if (!reply || (*reply)["ok"] != true) return false;
        listed = (*reply)["processes"];
        for (const auto& e : listed)
          if (e.value("pid", 0) == pid) entry = e;
        return !entry.is_null();
      },
      5s);
  EXPECT_FALSE(entry.is_null()) << "pid " << pid << " not in " << listed.dump();
  if (seen) *seen = listed;
  return entry;
}

}  // namespace qelo::testing
