// SPDX-License-Identifier: MIT
#pragma once

// What /proc tells about one process, for any audio server backend: the one
// place where its files are read and parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelo::platform::host {

// "/proc/PID/ENTRY".
std::string procPath(int32_t pid, const char* entry);

// /proc/PID/stat as the kernel writes it: "PID (NAME) FIELD FIELD ...". The
// name is the process's own choice (prctl, or the file name it was started
// from) and may hold any byte but NUL: spaces, line feeds, ')' and text that
// looks like the fields. Only the last ')' of the whole text ends it, since
// none of the fields after it can hold one.
struct ProcStat {
  int32_t pid = 0;
  std::string name;
  std::vector<std::string> fields;  // from field 3 on

  // Numeric field number `field` (3 or more, counted from 1 as proc(5)
  // does); absent when there is no such field or it is not a number.
  std::optional<uint64_t> number(int field) const;
};

// The fields of /proc/PID/stat text; absent when it is not in the kernel's form.
std::optional<ProcStat> parseStat(std::string_view text);

// Reads and parses /proc/PID/stat; absent when the process is gone.
std::optional<ProcStat> readStat(int32_t pid);

// Numeric field `field` of /proc/PID/stat; absent when the process is gone.
std::optional<uint64_t> statField(int32_t pid, int field);

// The value of a "Key:" line of /proc/PID/status text, blanks trimmed. The
// kernel escapes line feeds and backslashes in the one line a process
// chooses (its name), so lines there are the kernel's own.
std::optional<std::string> statusValue(std::string_view status, std::string_view key);

// The text of /proc/PID/status; absent when the process is gone.
std::optional<std::string> readStatus(int32_t pid);

// The parent's pid (0 for a process whose parent is outside our pid
// namespace); absent when the process does not exist.
std::optional<uint32_t> parentPid(int32_t pid);

// The executable's path, without the mark of a file replaced since it started.
std::optional<std::string> executablePath(int32_t pid);

// The kernel's short name of the process (at most 15 bytes for a process),
// as it set it: any byte but NUL.
std::optional<std::string> processName(int32_t pid);

}  // namespace qelo::platform::host
