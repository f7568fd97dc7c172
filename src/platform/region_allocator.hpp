// RegionAllocator: a free-list allocator over memory regions that its caller supplies.
//
// The caller hands over regions one at a time (`add_region`); the allocator carves blocks out of
// them by size and alignment and takes freed blocks back, merging free neighbours. It never
// asks the system for memory and never gives a region back: the regions stay the caller's, and
// must stay mapped for as long as the allocator is used.
//
// Layout (two-level segregated fit with boundary tags):
// - The bookkeeping (`Control`: two levels of bitmaps and the heads of the free lists) lives at
//   the start of the first region; a first region too small for it and one block is refused.
// - Every block starts with a 16-byte header: the size of the previous block (meaningful only
//   while that block is free) and this block's size with two flags (in use; previous in use).
//   Sizes are multiples of 16 and at least kMinBlock; a payload starts 16 bytes after its header,
//   so every block is 16-aligned. A free block keeps its list links in its first payload bytes.
// - Each region ends in a 16-byte fence: a header of size 0 marked in use, so that merging never
//   crosses the end of a region; the first block of a region is marked "previous in use", so
//   merging never crosses its start. Blocks never span two regions.
// - Blocks up to 256 KiB that are freed go to a quick list per size class first, unmerged and
//   still marked in use (plus "cached"), and the next request of that class takes the newest one
//   back, if it is large enough, without touching the free lists; the lists are bounded (32
//   blocks each, 1 MiB in all) and merged back whenever a request finds no free block.
// Invariants: no two free blocks are neighbours (freeing merges at once; quick-listed blocks
// count as in use); a free block is in exactly the list of its size class; a block's "previous
// in use" flag is true exactly when its physical predecessor is in use (or quick-listed) or does
// not exist.
//
// Lazy backing: the optional commit hook is called, before the allocator first writes into a
// range, with that range: the start and the end of a region when it is claimed, and, when a
// block is handed out, the block itself plus the header of the remainder split off behind it.
// A hook that fails makes the claim or the allocation fail with its error and change nothing.
// Everything the allocator reads or writes afterwards lies in ranges that passed the hook.
//
// Not thread-safe: the owner serialises every call (MmapHeap holds a mutex around each one).
// Calls nothing but the hook.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::platform {

class RegionAllocator {
 public:
  // Makes [begin, begin + len) safe to touch; returns 0 or an errno value.
  struct CommitHook {
    int (*fn)(void* context, std::byte* begin, std::size_t len) = nullptr;
    void* context = nullptr;
  };

  enum class ClaimError {
    kTooSmall,      // the region cannot hold the bookkeeping (first region) or one block
    kCommitFailed,  // the hook refused the region's first or last bytes
  };

  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kHeader = 16;
  static constexpr std::size_t kMinBlock = 32;
  // Requests above this size always fail (they could not be rounded without overflow).
  static constexpr std::size_t kMaxRequest = std::size_t{1} << 62;

  RegionAllocator() = default;
  explicit RegionAllocator(CommitHook hook) : hook_(hook) {}
  RegionAllocator(const RegionAllocator&) = delete;
  RegionAllocator& operator=(const RegionAllocator&) = delete;

  // Takes over [base, base + len). On failure nothing was written; `commit_error` receives the
  // hook's errno for kCommitFailed.
  bool add_region(std::byte* base, std::size_t len, ClaimError* error = nullptr, int* commit_error = nullptr);

  // A block of at least `size` bytes aligned to `align` (a power of two; 0 and 1 mean no
  // requirement beyond 16), or null when no free block fits (commit_error 0) or the hook
  // refused the block (commit_error set). Size 0 is served like size 1.
  std::byte* allocate(std::size_t size, std::size_t align, int* commit_error = nullptr);
  // Gives back a block from allocate(). A pointer that is not a block in use is a Panic.
  void deallocate(std::byte* ptr);
  // Merges the blocks held in the quick lists back into the free lists.
  void release_quick_lists();

  // The usable bytes of the block at `ptr` (at least what was asked for).
  static std::size_t usable_size(const std::byte* ptr);

  bool has_regions() const noexcept { return control_ != nullptr; }
  std::size_t region_count() const noexcept;
  // Bytes in free blocks and quick lists, headers included.
  std::size_t free_bytes() const noexcept;
  // The size of the largest free block, header included (0 when there is none), after merging
  // the quick lists back.
  std::size_t largest_free_block() noexcept;
  // Walks every region and checks the invariants above; a break is a Panic (tests).
  void check_consistency() const;

  struct Control;

 private:
  struct Block;

  int commit(std::byte* begin, std::size_t len) const;
  void insert_free(Block* b);
  void remove_free(Block* b);
  Block* find_free(std::size_t need) const;
  Block* first_fit_in_own_class(std::size_t need) const;
  Block* take_front_gap(Block* b, std::size_t gap);
  void split_tail(Block* b, std::size_t need);
  void free_block(Block* b);
  static std::size_t block_size_for(std::size_t size);

  CommitHook hook_;
  Control* control_ = nullptr;
};

}  // namespace kivo::platform
