// SPDX-License-Identifier: MIT
#include "audio/platform/host/proc_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "audio/platform/host/bounded_file.h"
#include "audio/platform/host/host_processes.h"

namespace qelo::platform::host {

namespace {

// A stat line is some 52 numbers and a name of at most 64 bytes (a kernel
// thread's): well under 1 KiB.
constexpr size_t kStatLimit = 4096;
// status grows with the groups and CPUs of a machine; far beyond any.
constexpr size_t kStatusLimit = 64 * 1024;

// The number must span the whole text: "12x", an empty text, a leading blank or a value too large
// for T gives nothing, not a partial result.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string procPath(int32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::optional<uint64_t> ProcStat::number(int field) const {
  // fields[0] holds field 3, so field 4 is fields[1].
  if (field < 3 || size_t(field - 3) >= fields.size()) return std::nullopt;
  // The parse is unsigned, so a field holding a negative number such as -1 also comes back absent.
  return parseNumber<uint64_t>(fields[size_t(field - 3)]);
}

std::optional<ProcStat> parseStat(std::string_view all) {
  const size_t open = all.find(" (");
  const size_t close = all.rfind(')');
  // In "12 () S 7" open is 2 and close is 4, so an empty name passes; a ')' any earlier cannot end
  // a name and is refused.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcStat out;
  auto pid = parseNumber<int32_t>(all.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  out.pid = *pid;
  std::string_view rest = all.substr(close + 1);
  // Only one line feed is dropped; a second one stays in the last field and makes the loop refuse
  // the text.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // One space before each field, and at least the state after the name.
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  for (;;) {
    const size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    // An empty field means two spaces in a row or a space at the end.
    if (field.empty() || field.find('\n') != std::string_view::npos) return std::nullopt;
    out.fields.emplace_back(field);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  out.name = std::string(all.substr(open + 2, close - open - 2));
  return out;
}

std::optional<ProcStat> readStat(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto content = readRegularFile(AT_FDCWD, procPath(pid, "stat").c_str(), kStatLimit);
  if (!content) return std::nullopt;
  auto stat = parseStat(content->bytes);
  if (!stat || stat->pid != pid) return std::nullopt;
  return stat;
}

// Each call reads the file afresh, so fields that must describe the same moment should come from
// one readStat() result.
std::optional<uint64_t> statField(int32_t pid, int field) {
  auto stat = readStat(pid);
  if (!stat) return std::nullopt;
  return stat->number(field);
}

std::optional<std::string> statusValue(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    const size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    // The size test comes first because it keeps line[key.size()] in range; the colon test stops a
    // key from matching a longer one that begins with it.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const size_t first = line.find_first_not_of(" \t");
    // A key with a blank value gives an empty string, while a missing key gives nullopt.
    if (first == std::string_view::npos) return std::string();
    const size_t last = line.find_last_not_of(" \t");
    return std::string(line.substr(first, last - first + 1));
  }
  return std::nullopt;
}

std::optional<std::string> readStatus(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto content = readRegularFile(AT_FDCWD, procPath(pid, "status").c_str(), kStatusLimit);
  if (!content) return std::nullopt;
  return std::move(content->bytes);
}

std::optional<uint32_t> parentPid(int32_t pid) {
  auto ppid = statField(pid, 4);
  if (!ppid || *ppid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*ppid);
}

std::optional<std::string> executablePath(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it and is refused; 4095 bytes is the longest path accepted.
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::nullopt;
  return withoutDeletedMark(std::string(buffer, size_t(n)));
}

std::optional<std::string> processName(int32_t pid) {
  auto stat = readStat(pid);
  // parseStat() accepts an empty name, but here it counts as no name.
  if (!stat || stat->name.empty()) return std::nullopt;
  return std::move(stat->name);
}

}  // namespace qelo::platform::host
