#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace qelo::transfer {

// A file's content. Not zero-filled on allocation: every byte is either
// read from the file or the read is refused, and filling 100 MiB first
// would only cost time.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::size_t size)
        : data_(size ? std::make_unique_for_overwrite<unsigned char[]>(size) : nullptr), size_(size) {}

    static Bytes copyOf(std::string_view text) {
        Bytes bytes(text.size());
        if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    }

    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const {
        return size_ ? std::string_view(reinterpret_cast<const char*>(data_.get()), size_) : std::string_view();
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace qelo::transfer
