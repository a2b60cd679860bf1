// SPDX-License-Identifier: MIT
#pragma once

#include "test_support.h"

#include <string>
#include <vector>

namespace qelo::transfer::test {

// One system call of a traced run, with the text strace printed for it
// (temporary paths cut to the part below the test's directory, random names
// replaced by "UUID", result cut off).
struct Call {
  std::string name;
  std::string text;
  int occurrence = 0;  // 1-based among calls of the same name
};

// The calls that can change what is on disk or what the parent sees.
bool changesState(const Call& call);

// What a call acts on, by path below the test's directory: "root/t.txt" for
// an fsync of that file, "root" for its directory, "root/a -> root/b" for a
// rename or link, "stdout" for the result line.
std::string subject(const Call& call);

// Runs the program on `input` under strace and returns the traced calls in
// order; `tmp` is cut from their paths.
std::vector<Call> traceRun(const std::string& input, const fs::path& tmp);

// Runs the program and makes `call` (matched by name and occurrence) end
// the process with SIGKILL on entry, before the kernel performs it.
// Returns the traced calls of that run so the caller can check where it
// stopped.
std::vector<Call> killAt(const Call& call, const std::string& input, const fs::path& tmp, Outcome& outcome);

// The strace fault injection for `call`: "renameat2:error=EEXIST:when=2",
// with `action` "error=EEXIST".
std::string injectAt(const Call& call, const std::string& action);

// Runs the program under strace with the given fault injections (strace's
// "-e inject=" expressions, e.g. "link,linkat:error=EPERM").
Outcome runInjected(const std::string& input, const std::vector<std::string>& injections);

}  // namespace qelo::transfer::test
