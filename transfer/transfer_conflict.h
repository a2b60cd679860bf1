// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>

namespace qelo::transfer {

// The single refusal of qelo-transfer. It deliberately carries no detail:
// the parent only learns that nothing it asked for was done beyond what the
// undo steps left behind.
class TransferConflict : public std::runtime_error {
 public:
  TransferConflict() : std::runtime_error("transfer operation refused") {}
};

[[noreturn]] inline void refuse() { throw TransferConflict(); }

}  // namespace qelo::transfer
