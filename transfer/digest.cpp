// SPDX-License-Identifier: MIT
#include "digest.h"

#include "transfer_conflict.h"

#include <openssl/evp.h>

namespace qelo::transfer {

namespace {

std::string toHex(const unsigned char* bytes, unsigned int size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xA7 gives digits[10], 'a', then digits[7], '7'.
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) refuse();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context has to be
    // freed here.
    EVP_MD_CTX_free(ctx_);
    refuse();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece adds nothing to the digest, and its data pointer may be null.
  if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) refuse();
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &size) != 1) refuse();
  // For SHA-256 size is now 32, which gives 64 digits.
  return toHex(md, size);
}

std::string digest(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

}  // namespace qelo::transfer
