// SPDX-License-Identifier: MIT
#pragma once

#include <source_location>
#include <stdexcept>

namespace qelo::transfer {

// The single refusal of qelo-transfer. The parent only learns that nothing it
// asked for was done beyond what the undo steps left behind; where the check
// that refused sits is kept for a developer who asks (QELO_TRANSFER_DEBUG=1).
class TransferConflict : public std::runtime_error {
 public:
  explicit TransferConflict(std::source_location where = std::source_location::current())
      : std::runtime_error("transfer operation refused"), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void refuse(std::source_location where = std::source_location::current()) {
  throw TransferConflict(where);
}

}  // namespace qelo::transfer
