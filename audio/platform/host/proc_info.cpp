// SPDX-License-Identifier: MIT
#include "audio/platform/host/proc_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "audio/platform/host/host_processes.h"

namespace qelo::platform::host {

std::string procPath(int32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::optional<uint64_t> statField(int32_t pid, int field) {
  if (pid <= 0 || field < 3) return std::nullopt;
  std::ifstream in(procPath(pid, "stat"));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself: the
  // fields that follow, from the third on, start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string text;
  for (int i = 3; i <= field; ++i)
    if (!(rest >> text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::nullopt;
  return withoutDeletedMark(std::string(buffer, size_t(n)));
}

std::optional<std::string> processName(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(procPath(pid, "comm"));
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace qelo::platform::host
