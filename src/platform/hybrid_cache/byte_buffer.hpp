// ByteBuffer: an owned, fixed-size run of bytes allocated without zero-filling.
//
// The disk tier reads entries straight into one of these, so a read costs one allocation
// and the read itself, with no clearing or extra copy. Move-only plain value; not
// thread-safe beyond that.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace kivo::platform {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // `size` bytes of unspecified content, to be filled by the caller.
  explicit ByteBuffer(std::size_t size) : data_(size ? new char[size] : nullptr), size_(size) {}
  static ByteBuffer copy_of(std::string_view bytes) {
    ByteBuffer b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace kivo::platform
