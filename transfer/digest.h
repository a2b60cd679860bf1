// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qelo::transfer {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string digest(std::string_view bytes);

// The same digest fed piece by piece, for files that are only verified and
// need not be kept in memory.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  std::string hex();  // ends the computation

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace qelo::transfer
