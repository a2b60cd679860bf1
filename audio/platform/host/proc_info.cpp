// SPDX-License-Identifier: MIT
#include "audio/platform/host/proc_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "audio/platform/host/host_processes.h"

namespace qelo::platform::host {

namespace {
std::string procPath(int32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }
}  // namespace

std::optional<uint32_t> parentPid(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(procPath(pid, "stat"));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself: the
  // fields that follow start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
  if (ec != std::errc() || end != ppid.data() + ppid.size()) return std::nullopt;
  return value;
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
