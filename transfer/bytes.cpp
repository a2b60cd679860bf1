// SPDX-License-Identifier: MIT
#include "bytes.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace qelo::transfer {

namespace {

// 2 << 20 is 2097152 bytes, 2 MiB; a buffer of exactly this size is already mapped, one byte less
// comes from new[].
constexpr std::size_t hugePageBytes = 2 << 20;

}  // namespace

Bytes::Bytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size >= hugePageBytes) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, size, MADV_HUGEPAGE);  // a hint; without it only slower
    data_ = static_cast<unsigned char*>(p);
    mapped_ = true;
  } else {
    // Without an initialiser the bytes are indeterminate, so the caller must fill them before
    // reading any.
    data_ = new unsigned char[size];
  }
}

Bytes::~Bytes() { release(); }

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    // The old buffer goes first, while size_ and mapped_ still describe it: release() needs both
    // to choose munmap or delete[].
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void Bytes::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

Bytes Bytes::copyOf(std::string_view text) {
  Bytes bytes(text.size());
  // An empty text leaves data() null, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

}  // namespace qelo::transfer
