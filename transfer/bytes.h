// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

namespace qelo::transfer {

// A file's content, up to 100 MiB. Not zero-filled on allocation: every
// byte is either read from the file or the read is refused. Large buffers
// are asked for in huge pages; faulting in 25600 small pages per 100 MiB
// cost more than the read itself.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t size);
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;

  static Bytes copyOf(std::string_view text);

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const {
    return size_ ? std::string_view(reinterpret_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void release();

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace qelo::transfer
