// ByteBuffer: an owned, fixed-size run of bytes allocated without zero-filling.
// ByteBufferBuilder: grows bytes by appending and hands them over as a ByteBuffer.
//
// The disk tier reads entries straight into a ByteBuffer, and blob downloads append their
// chunks to a ByteBufferBuilder, so bytes are written once and then shared (as
// std::shared_ptr<const ByteBuffer>), never copied again. A builder that grows past
// kMapThreshold moves its bytes once into an anonymous mapping of its own and from then on
// grows it with mremap, which moves page tables rather than bytes; only the pages written count
// towards the process's memory, so assembling an n-byte download costs n bytes, not the 2n to
// 3n of a doubling std::string. finish() trims the storage to the size and hands it over.
// A buffer made at a given size gets a mapping of its own above the same threshold. Small
// buffers live on the heap (malloc), mapped ones are unmapped when dropped: large values that
// come and go (a cache's churn) then never fragment malloc's arenas, which keep freed memory.
//
// Move-only plain values; not thread-safe beyond that. Allocation failure throws
// std::bad_alloc, as operator new would.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace kivo::platform {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // `size` bytes of unspecified content, to be filled by the caller; mapped above
  // ByteBufferBuilder::kMapThreshold.
  explicit ByteBuffer(std::size_t size);
  static ByteBuffer copy_of(std::string_view bytes) {
    ByteBuffer b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }
  ByteBuffer(ByteBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  friend class ByteBufferBuilder;
  // Adopts storage: heap memory (mapped == 0) or a mapping of `mapped` bytes.
  ByteBuffer(char* data, std::size_t size, std::size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping holding data_; 0: heap memory
};

class ByteBufferBuilder {
 public:
  // From here on a builder keeps its bytes in a mapping of its own.
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

  ByteBufferBuilder() = default;
  ByteBufferBuilder(ByteBufferBuilder&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        mapped_(std::exchange(o.mapped_, false)) {}
  ByteBufferBuilder& operator=(ByteBufferBuilder&& o) noexcept;
  ByteBufferBuilder(const ByteBufferBuilder&) = delete;
  ByteBufferBuilder& operator=(const ByteBufferBuilder&) = delete;
  ~ByteBufferBuilder() { release(); }

  void append(std::string_view bytes);
  // Makes room for `total` bytes in all without growing again.
  void reserve(std::size_t total);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // The bytes appended, as a buffer of exactly that size; the builder is left empty.
  ByteBuffer finish();

 private:
  void grow_to(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace kivo::platform
