// SPDX-License-Identifier: MIT
#pragma once

namespace qelo::transfer {

// The whole program: reads the request from `in`, runs it, writes the
// one-line result to `out` and returns the exit status (0 or 1).
int transferMain(int in, int out);

}  // namespace qelo::transfer
