#pragma once

#include "test_support.h"

#include <string>
#include <vector>

namespace qelo::transfer::test {

// One system call of a traced run, with the text strace printed for it
// (temporary paths and random names normalised, result cut off).
struct Call {
    std::string name;
    std::string text;
    int occurrence = 0;  // 1-based among calls of the same name
};

// The calls that can change what is on disk or what the parent sees.
bool changesState(const Call& call);

// Runs the program on `input` under strace and returns the traced calls in
// order; `tmp` is replaced by "<tmp>" in their text.
std::vector<Call> traceRun(const std::string& input, const fs::path& tmp);

// Runs the program and makes `call` (matched by name and occurrence) end
// the process with SIGKILL on entry, before the kernel performs it.
// Returns the traced calls of that run so the caller can check where it
// stopped.
std::vector<Call> killAt(const Call& call, const std::string& input, const fs::path& tmp, Outcome& outcome);

// Runs the program and makes `call` fail with `error` (e.g. "EIO").
Outcome failAt(const Call& call, const char* error, const std::string& input);

}  // namespace qelo::transfer::test
