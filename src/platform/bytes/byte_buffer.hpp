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
// A builder may also start on storage that the program embedding us lends (LentStorage: the
// Python module lends a bytes object's own storage, so that a file downloaded for a read reaches
// Python without a copy); it fills that storage and hands it over as a ByteBuffer that keeps it,
// and moves out into memory of its own only if the bytes outgrow it.
//
// Move-only plain values; not thread-safe beyond that. Allocation failure throws
// std::bad_alloc, as operator new would.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace kivo::platform {

// Storage lent for a buffer: `size` bytes at `data`, alive while `keeper` is. The keeper may be
// dropped on any thread, and the storage is written only until it is handed over.
struct LentStorage {
  char* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<void> keeper;
};

// Where the program lends storage from (nothing lends by default): a function asked, on the
// thread about to start a download of `size` bytes that its reader takes whole, for storage of
// exactly that size; it answers nothing where it cannot lend (on most threads). Set once, before
// any download starts.
using StorageLender = std::optional<LentStorage> (*)(std::size_t size) noexcept;
void set_storage_lender(StorageLender lender) noexcept;
// Storage of `size` bytes from the program's lender, or nothing.
std::optional<LentStorage> lend_storage(std::size_t size) noexcept;
// Tells the kernel that the memory at `data` (anonymous, just allocated) is about to be written
// whole: the whole 2 MiB pages inside it may be backed by huge pages, each one fault instead of
// 512 (where the kernel has transparent huge pages on request; elsewhere nothing changes).
void advise_written_whole(char* data, std::size_t size) noexcept;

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
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, 0)),
        keeper_(std::move(o.keeper_)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
      keeper_ = std::move(o.keeper_);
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
  // Whether the bytes lie in lent storage (kept by its keeper, not freed here).
  bool lent() const { return keeper_ != nullptr; }

 private:
  friend class ByteBufferBuilder;
  // Adopts storage: heap memory (mapped == 0) or a mapping of `mapped` bytes.
  ByteBuffer(char* data, std::size_t size, std::size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
  // Adopts the first `size` bytes of lent storage.
  ByteBuffer(char* data, std::size_t size, std::shared_ptr<void> keeper)
      : data_(data), size_(size), keeper_(std::move(keeper)) {}
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping holding data_; 0: heap memory
  std::shared_ptr<void> keeper_;  // lent storage: what keeps data_ alive
};

class ByteBufferBuilder {
 public:
  // From here on a builder keeps its bytes in a mapping of its own.
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

  ByteBufferBuilder() = default;
  // Starts on lent storage, empty, with its size as the capacity.
  explicit ByteBufferBuilder(LentStorage storage) noexcept
      : data_(storage.data), capacity_(storage.size), keeper_(std::move(storage.keeper)) {}
  ByteBufferBuilder(ByteBufferBuilder&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        mapped_(std::exchange(o.mapped_, false)),
        keeper_(std::move(o.keeper_)) {}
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
  // Whether the bytes still lie in lent storage.
  bool lent() const { return keeper_ != nullptr; }

  // The bytes appended, as a buffer of exactly that size; the builder is left empty.
  ByteBuffer finish();

 private:
  void grow_to(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
  std::shared_ptr<void> keeper_;  // lent storage: what keeps data_ alive
};

}  // namespace kivo::platform
