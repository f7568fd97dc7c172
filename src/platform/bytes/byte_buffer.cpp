/*
 * Implements the two byte containers and the process-wide storage lender. Memory comes from three
 * sources, and release() frees each its own way: malloc for small sizes, an anonymous
 * page-multiple mapping above kMapThreshold, and lent storage kept alive by a keeper. A builder
 * grows through grow_to, which moves heap bytes once into a mapping and afterwards resizes it with
 * mremap. finish() trims the storage and transfers it to a ByteBuffer.
 */
#include "platform/bytes/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kivo::platform {
namespace {

// Written with release and read with acquire, so a lender set on one thread is seen by downloads
// started on others.
std::atomic<StorageLender> g_lender{nullptr};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  // Rounds up to a whole page: with 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096.
  return (n + page - 1) / page * page;
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A mapping of our own: written from its start as bytes arrive (a download, a disk read).
char* map_anonymous(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_written_whole(static_cast<char*>(p), length);
  return static_cast<char*>(p);
}

}  // namespace

void set_storage_lender(StorageLender lender) noexcept { g_lender.store(lender, std::memory_order_release); }

std::optional<LentStorage> lend_storage(std::size_t size) noexcept {
  StorageLender lender = g_lender.load(std::memory_order_acquire);
  if (lender == nullptr || size == 0) return std::nullopt;
  std::optional<LentStorage> lent = lender(size);
  // An answer with null data or a size other than the one requested is refused, so a builder can
  // rely on exactly `size` writable bytes.
  if (lent && (lent->data == nullptr || lent->size != size)) return std::nullopt;
  return lent;
}

void advise_written_whole(char* data, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB boundaries. For example, data at 1 MiB with a 4
  // MiB size gives first = 2 MiB and last = 4 MiB, so one huge page is advised. A range that holds
  // no whole huge page is left alone.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

ByteBuffer::ByteBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size > ByteBufferBuilder::kMapThreshold) {
    mapped_ = round_to_pages(size);
    data_ = map_anonymous(mapped_);
    return;
  }
  data_ = static_cast<char*>(std::malloc(size));
  if (!data_) throw std::bad_alloc();
}

void ByteBuffer::release() noexcept {
  // The keeper is checked first: lent storage is never unmapped or freed here, only released by
  // dropping the keeper.
  if (keeper_) keeper_.reset();
  else if (mapped_ != 0) ::munmap(data_, mapped_);
  else std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

ByteBufferBuilder& ByteBufferBuilder::operator=(ByteBufferBuilder&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, false);
    keeper_ = std::move(o.keeper_);
  }
  return *this;
}

void ByteBufferBuilder::release() noexcept {
  if (keeper_) keeper_.reset();
  else if (mapped_) ::munmap(data_, capacity_);
  else std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBufferBuilder::grow_to(std::size_t capacity) {
  if (keeper_) {
    // Outgrown lent storage: the bytes move into memory of our own, and the storage goes back.
    ByteBufferBuilder own;
    // own has no keeper, so this recursive call takes the heap or mapping path below.
    own.grow_to(capacity);
    if (size_ != 0) std::memcpy(own.data_, data_, size_);
    own.size_ = size_;
    *this = std::move(own);
    return;
  }
  if (capacity <= kMapThreshold) {
    char* p = static_cast<char*>(std::realloc(data_, capacity));
    if (!p) throw std::bad_alloc();
    data_ = p;
  } else if (!mapped_) {
    // The one move: from the heap into a mapping of our own.
    capacity = round_to_pages(capacity);
    char* p = map_anonymous(capacity);
    if (size_ != 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = p;
    mapped_ = true;
  } else {
    capacity = round_to_pages(capacity);
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  capacity_ = capacity;
}

void ByteBufferBuilder::reserve(std::size_t total) {
  if (total > capacity_) grow_to(total);
}

void ByteBufferBuilder::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t need = size_ + bytes.size();
  // Capacity at least doubles, with 4096 as the floor. For example, a capacity of 4096 holding
  // 4000 bytes grows to 8192 when 200 more are appended.
  if (need > capacity_) grow_to(std::max({need, capacity_ * 2, std::size_t{4096}}));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

ByteBuffer ByteBufferBuilder::finish() {
  if (size_ == 0) {
    release();
    return ByteBuffer();
  }
  if (keeper_) {
    ByteBuffer lent(std::exchange(data_, nullptr), std::exchange(size_, 0), std::move(keeper_));
    capacity_ = 0;
    return lent;
  }
  char* data = data_;
  const std::size_t size = size_;
  std::size_t mapped = 0;
  if (mapped_) {
    // Shrinking a mapping in place never moves it; the pages past the end go back.
    mapped = round_to_pages(size);
    // mremap without MREMAP_MAYMOVE never moves the mapping. If the shrink fails, the whole
    // capacity stays as the recorded mapping length, so the buffer later unmaps all of it.
    if (mapped < capacity_ && ::mremap(data, capacity_, mapped, 0) == MAP_FAILED) mapped = capacity_;
  } else if (size < capacity_) {
    // A failed shrinking realloc leaves the old block valid, so the larger block is kept.
    if (char* p = static_cast<char*>(std::realloc(data, size))) data = p;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
  return ByteBuffer(data, size, mapped);
}

}  // namespace kivo::platform
