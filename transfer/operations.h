// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qelo::transfer {

// Both operations get the request, the target's directory and the target's
// name; they return on success and throw TransferConflict on refusal, after
// undoing what they changed as far as the file system lets them.
void apply(const nlohmann::json& request, int dirFd, const std::string& name);
void recover(const nlohmann::json& request, int dirFd, const std::string& name);

}  // namespace qelo::transfer
