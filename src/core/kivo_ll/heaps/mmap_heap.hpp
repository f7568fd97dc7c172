// MmapHeap: a heap whose memory lives in files, and HeapBuf, the growable byte buffer it serves.
//
// A heap owns one directory (see HeapDir: made 0700, locked against a second heap, wiped when
// taken) holding numbered chunk files "chunk_0.bin", "chunk_1.bin", ... (mode 0600), each mapped
// shared and read-write. A RegionAllocator hands out blocks from the mapped chunks; when a
// buffer finds no room the heap grows by one chunk, never shrinks, and deletes its chunk files
// when it is dropped. Chunk files are never synchronised or read back.
//
// Backing: chunk files are sparse, and every range is backed with posix_fallocate before the
// allocator or a buffer first touches it (in granules of kBackingGranule bytes). On a full disk
// an allocation or growth then fails with "No space left on device" instead of the process dying
// of SIGBUS at the first write into a hole.
//
// Ownership and lifetime:
// - MmapHeap owns its chunks (mapping, descriptor, file) and its directory. It is move-only.
// - HeapAllocator is a cheap copyable handle on the heap's allocator state (a small record: the
//   allocator lock, an open flag, the region allocator's bookkeeping pointer). It keeps that
//   record alive, not the heap: no mapping, file or chunk.
// - A HeapBuf owns one block and frees it through the allocator state when dropped. It points at
//   the state without a reference count: every block handed out is counted in the state (under
//   its lock), and a heap dropped while blocks are still out leaves the state alive until the
//   last of them is freed. So no allocation or release pays for atomic reference counting.
// - Dropping the heap first closes its allocator state (under the allocator lock): a buffer
//   still alive can then no longer allocate, and freeing it does nothing to the memory. Then the
//   chunks are unmapped and deleted. A buffer's bytes must not be read after its heap is
//   dropped, so owners drop every HeapBuf before the heap (declare the heap first, or clear
//   explicitly).
// Locks: the allocator lock guards the region allocator and the backing records; it is held for
// one allocate, free or claim (a backing call included), never across a wait. It is a spin lock
// that yields after a short spin: holds last tens of nanoseconds, and the two atomic operations
// of a mutex were half the cost of a small allocation. The grow lock guards the chunk list and is
// held for a whole add_chunk; inside it the allocator lock is taken for the claim only. Order:
// grow lock, then allocator lock. Allocation and release take the allocator lock alone. A
// HeapBuf has no lock: its owner serialises access to it.
//
// Calls: RegionAllocator, HeapDir, the file system (open, ftruncate, posix_fallocate, mmap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_ll/heaps/heap_dir.hpp"
#include "platform/expected.hpp"
#include "platform/io_error.hpp"

namespace kivo::core {

struct HeapAllocatorState;

// One chunk file and its mapping.
struct MmapChunk {
  std::filesystem::path path;
  std::byte* base = nullptr;
  std::uint64_t len = 0;
  int fd = -1;
};

// How a heap backs file ranges before use: posix_fallocate's contract (0 or an errno value).
using BackingFn = int (*)(int fd, std::uint64_t offset, std::uint64_t len);

struct MmapHeapOptions {
  // Tests put a failing function here to play a full disk.
  BackingFn backing = nullptr;  // null: posix_fallocate
  // When above the first chunk's size: each chunk added is at least twice the size of the one
  // before, up to this size, so that a heap that starts small reaches large chunks in a few
  // steps. 0: every chunk is sized by chunk_size_for with the first chunk's size as minimum.
  std::uint64_t grow_to = 0;
};

class HeapAllocator {
 public:
  HeapAllocator() = default;

  // A block of `size` bytes aligned to `align`, or null when the heap is gone, no free block
  // fits, or backing the block failed (then `backing_error` receives the errno value). Size 0
  // gives a non-null placeholder without touching the heap.
  std::byte* allocate(std::uint64_t size, std::size_t align, int* backing_error = nullptr) const;
  // Returns a block that allocate() gave; nothing for size 0. Once the heap is gone the memory
  // is not touched (the block is only no longer counted).
  void deallocate(std::byte* block, std::uint64_t size, std::size_t align) const;

 private:
  friend class MmapHeap;
  explicit HeapAllocator(std::shared_ptr<HeapAllocatorState> state) : state_(std::move(state)) {}
  std::shared_ptr<HeapAllocatorState> state_;
};

class MmapHeap {
 public:
  static constexpr std::uint64_t kBackingGranule = 256 * 1024;

  // Takes `dir` (see HeapDir), makes "chunk_0.bin" of `initial_size` bytes and lets the
  // allocator claim it. `min_chunk` is `initial_size`. The first failure is returned and what
  // this call made is released.
  //
  // Chunk files never exceed the process's file-size limit (RLIMIT_FSIZE, `ulimit -f`): a chunk
  // is made no larger than the limit, and one the limit cannot hold fails with EFBIG, naming the
  // limit, instead of the chunk's creation failing or the process receiving SIGXFSZ.
  static platform::Expected<MmapHeap, IoError> create(const std::filesystem::path& dir, std::uint64_t initial_size,
                                                      MmapHeapOptions options = {});

  MmapHeap(MmapHeap&&) noexcept;
  MmapHeap& operator=(MmapHeap&&) noexcept;
  ~MmapHeap();

  // Adds one chunk sized for a block of `request` bytes (chunk_size_for). Two concurrent calls
  // each add one. On failure the heap is unchanged and a file this call made is removed.
  platform::Expected<void, IoError> add_chunk(std::uint64_t request);

  HeapAllocator allocator() const;

  // Unlinks the chunk files and gives up the directory (lock file, then the directory if empty)
  // now, for a process that is ending. The mappings stay valid until the heap goes (the files'
  // space is freed then, or when the process ends); adding a chunk fails from here on.
  void remove_files();

  // The directory in use (a private sibling of the one asked for when that was held).
  const std::filesystem::path& dir() const;
  std::uint64_t min_chunk() const;
  std::size_t chunk_count() const;
  // Paths and lengths of the chunks, in order.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> chunk_files() const;

  // max(next power of two of (r + r/4 + 4096), min_chunk), each step saturating; a power of two
  // beyond 64 bits counts as 0, which leaves min_chunk.
  static std::uint64_t chunk_size_for(std::uint64_t request, std::uint64_t min_chunk);

 private:
  friend class HeapBuf;
  HeapAllocatorState* state() const noexcept;
  struct Impl;
  explicit MmapHeap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A growable byte buffer in a heap. Move-only. Only `from_slice` and `reserve` allocate; every
// other operation works within `capacity()` and treats a call beyond it as a bug (Panic).
class HeapBuf {
 public:
  HeapBuf() noexcept;  // empty, no storage
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  ~HeapBuf();
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;

  // A copy of `bytes` (capacity max(n, 8); no storage at all for an empty range).
  static platform::Expected<HeapBuf, IoError> from_slice(MmapHeap& heap, std::span<const std::byte> bytes);
  static platform::Expected<HeapBuf, IoError> from_slice(MmapHeap& heap, std::string_view bytes);

  // Makes capacity at least `needed`: max(2 * capacity, needed, 8), in a new block with the old
  // bytes copied over. When the heap has no room it grows by one chunk and tries once more
  // ("mmap heap OOM after grow" if that fails too). The buffer is unchanged on failure.
  platform::Expected<void, IoError> reserve(MmapHeap& heap, std::uint64_t needed);

  std::uint64_t size() const noexcept { return len_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const std::byte> bytes() const noexcept { return {ptr_, static_cast<std::size_t>(len_)}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(ptr_), static_cast<std::size_t>(len_)};
  }

  // Appends within capacity.
  void append(std::span<const std::byte> bytes);
  void append(std::string_view bytes) { append(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  // Overwrites [offset, offset + n), which must lie within the current length.
  void overwrite(std::uint64_t offset, std::span<const std::byte> bytes);
  // Extends the length to `new_len` (within capacity) with zero bytes.
  void extend_zeroed(std::uint64_t new_len);
  // Shortens the length; the capacity stays.
  void truncate(std::uint64_t new_len);
  // Writes `bytes` at `offset`, zero-filling any gap past the end; needs capacity for
  // max(size(), offset + n). The length becomes max(size(), offset + n).
  void write_at(std::uint64_t offset, std::span<const std::byte> bytes);

 private:
  HeapBuf(std::byte* block, HeapAllocatorState* state, std::uint64_t capacity, std::uint64_t len) noexcept;
  void free_storage() noexcept;

  std::byte* ptr_;
  HeapAllocatorState* state_ = nullptr;  // the allocator of the block; kept alive by the block
  std::uint64_t capacity_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace kivo::core
