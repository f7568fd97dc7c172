// The free-list allocator over caller-supplied regions: fit, reuse, merging, alignment, growth
// by regions, and the commit hook that lets a caller back memory only where it is touched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/panic.hpp"
#include "platform/region_allocator.hpp"

namespace kivo::platform {
namespace {

// Page-aligned anonymous memory, unmapped at the end of the test.
class Mapping {
 public:
  // Callers can pass PROT_NONE to get memory that faults until a commit hook opens it.
  explicit Mapping(std::size_t len, int prot = PROT_READ | PROT_WRITE) : len_(len) {
    void* p = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<std::byte*>(p);
  }
  ~Mapping() { munmap(base_, len_); }
  std::byte* base() const { return base_; }
  std::size_t len() const { return len_; }

 private:
  std::size_t len_;
  std::byte* base_;
};

TEST(RegionAllocator, RefusesAFirstRegionTooSmallForItsBookkeeping) {
  Mapping m(1 << 16);
  RegionAllocator a;
  RegionAllocator::ClaimError error{};
  // 256 bytes cannot hold a first region's bookkeeping; the reason comes back through the
  // out-parameter, and no region is added.
  EXPECT_FALSE(a.add_region(m.base(), 256, &error));
  EXPECT_EQ(error, RegionAllocator::ClaimError::kTooSmall);
  EXPECT_FALSE(a.has_regions());
  // With no region, any allocation returns null.
  EXPECT_EQ(a.allocate(8, 1), nullptr);
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  // Later regions carry no bookkeeping: a small one is enough for a block.
  Mapping small(4096);
  EXPECT_TRUE(a.add_region(small.base(), 128));
  EXPECT_EQ(a.region_count(), 2u);
  a.check_consistency();
}

TEST(RegionAllocator, FreedBlockIsReusedAndNeighboursMerge) {
  Mapping m(1 << 20);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  // These are the baselines that, once everything is freed and merged, must be reached again.
  const std::size_t all_free = a.free_bytes();
  const std::size_t largest = a.largest_free_block();

  std::byte* x = a.allocate(100, 1);
  std::byte* y = a.allocate(100, 1);
  std::byte* z = a.allocate(100, 1);
  ASSERT_TRUE(x && y && z);
  // usable_size may exceed the request but never falls below it.
  EXPECT_GE(RegionAllocator::usable_size(x), 100u);
  a.deallocate(y);
  EXPECT_EQ(a.allocate(100, 1), y) << "a freed block of the same size is found again";
  a.deallocate(x);
  a.deallocate(z);
  a.deallocate(y);  // merges with both neighbours and the free space behind z
  a.check_consistency();
  EXPECT_EQ(a.free_bytes(), all_free);
  EXPECT_EQ(a.largest_free_block(), largest);
}

TEST(RegionAllocator, HonoursAlignment) {
  Mapping m(1 << 20);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  std::vector<std::byte*> blocks;
  for (std::size_t align : {0, 1, 8, 16, 32, 64, 256, 4096, 65536}) {
    for (std::size_t size : {1, 24, 1000}) {
      std::byte* p = a.allocate(size, align);
      ASSERT_NE(p, nullptr) << align;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % std::max<std::size_t>(align, 16), 0u) << align;
      std::memset(p, 0xab, size);
      blocks.push_back(p);
    }
  }
  a.check_consistency();
  for (auto* p : blocks) a.deallocate(p);
  a.check_consistency();
  EXPECT_EQ(a.allocate(8, 3), nullptr) << "an alignment that is not a power of two is refused";
}

TEST(RegionAllocator, FailsWhenFullAndGrowsByAnotherRegion) {
  Mapping first(1 << 16), second(1 << 16);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(first.base(), first.len()));
  // A request the size of the whole region fails because bookkeeping and block overhead take part
  // of it.
  EXPECT_EQ(a.allocate(1 << 16, 1), nullptr);
  // Anything above kMaxRequest is refused before any search.
  EXPECT_EQ(a.allocate(RegionAllocator::kMaxRequest + 1, 1), nullptr);
  ASSERT_TRUE(a.add_region(second.base(), second.len()));
  // 64 bytes less than the region fits only in the second region, which carries no bookkeeping.
  std::byte* p = a.allocate((1 << 16) - 64, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p >= second.base() && p < second.base() + second.len());
  a.deallocate(p);
  a.check_consistency();
}

TEST(RegionAllocator, BlocksHeldForQuickReuseAreMergedBackWhenRoomRunsOut) {
  Mapping m(1 << 20);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  // Fill the region with small blocks, then free them all: many wait in quick lists unmerged.
  std::vector<std::byte*> small;
  while (std::byte* p = a.allocate(2000, 1)) small.push_back(p);
  // More than 100 blocks of 2000 bytes show the region was truly filled.
  ASSERT_GT(small.size(), 100u);
  for (auto* p : small) a.deallocate(p);
  a.check_consistency();
  // A request only the whole merged space can serve still succeeds.
  const std::size_t almost_all = a.free_bytes() - 4096;
  // Only the freed blocks merged back together can serve this request, so the allocator must merge
  // its quick lists to succeed.
  std::byte* big = a.allocate(almost_all, 1);
  ASSERT_NE(big, nullptr);
  a.check_consistency();
  a.deallocate(big);
  // Once big is freed, the largest free block equals all free bytes: nothing is left fragmented.
  EXPECT_EQ(a.largest_free_block(), a.free_bytes()) << "everything merged back into one block";
}

TEST(RegionAllocator, DoubleFreeIsAPanic) {
  Mapping m(1 << 16);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  std::byte* p = a.allocate(64, 1);
  std::byte* keep = a.allocate(64, 1);  // keeps p's block from merging away
  a.deallocate(p);
  EXPECT_THROW(a.deallocate(p), Panic) << "a block waiting in a quick list is not in use either";
  // Releasing the quick lists moves p's block into the ordinary free space, and a double free
  // there is caught as well.
  a.release_quick_lists();
  EXPECT_THROW(a.deallocate(p), Panic);
  a.deallocate(keep);
}

// The hook makes pages writable as the allocator asks: a write anywhere else faults, so a run
// that survives shows that every byte touched was committed first.
struct PageCommitter {
  std::byte* base;
  std::size_t len;
  std::set<std::size_t> pages;
  int fail_with = 0;

  // The hook gets the context pointer and a byte range, and returns 0 or an error number.
  static int commit(void* self_ptr, std::byte* begin, std::size_t len) {
    auto* self = static_cast<PageCommitter*>(self_ptr);
    if (self->fail_with) return self->fail_with;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The range [begin, begin+len) covers pages first to last. With 4096-byte pages, begin at
    // offset 4000 and len 200 give pages 0 and 1.
    const std::size_t first = static_cast<std::size_t>(begin - self->base) / page;
    const std::size_t last = static_cast<std::size_t>(begin + len - 1 - self->base) / page;
    for (std::size_t p = first; p <= last; ++p)
      if (self->pages.insert(p).second)
        if (mprotect(self->base + p * page, page, PROT_READ | PROT_WRITE) != 0) return errno;
    return 0;
  }
};

TEST(RegionAllocator, TouchesOnlyCommittedMemory) {
  Mapping m(8 << 20, PROT_NONE);
  PageCommitter committer{m.base(), m.len(), {}, 0};
  // The hook is the commit function together with the committer it is called with.
  RegionAllocator a({&PageCommitter::commit, &committer});
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  const std::size_t pages_at_claim = committer.pages.size();
  // Right after the claim only a handful of pages have been opened, however large the region is.
  EXPECT_LE(pages_at_claim, 6u) << "claiming commits the bookkeeping and the region's two ends only";

  // A fixed seed makes the random run repeatable.
  std::mt19937 rng(7);
  std::map<std::byte*, std::pair<std::size_t, unsigned char>> live;
  for (int i = 0; i < 4000; ++i) {
    // About two in three steps allocate, and a step always allocates when nothing is live.
    if (live.empty() || rng() % 3 != 0) {
      // One request in eight may reach 200000 bytes, so large blocks span many pages; the rest
      // stay under 2000.
      const std::size_t size = 1 + rng() % (rng() % 8 == 0 ? 200000 : 2000);
      // Alignments run over the powers of two from 1 to 128.
      const std::size_t align = std::size_t{1} << (rng() % 8);
      std::byte* p = a.allocate(size, align);
      // A request may fail when space runs out; the run just carries on.
      if (p == nullptr) continue;
      const auto fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, size);  // a fault here means the block was not committed
      live[p] = {size, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      const auto [size, fill] = it->second;
      // Sampling every 97th byte checks that no other block or bookkeeping wrote over this one
      // while it was live.
      for (std::size_t k = 0; k < size; k += 97) ASSERT_EQ(static_cast<unsigned char>(it->first[k]), fill);
      a.deallocate(it->first);
      live.erase(it);
    }
  }
  a.check_consistency();
  for (auto& [p, info] : live) a.deallocate(p);
  a.check_consistency();
}

TEST(RegionAllocator, FailedCommitLeavesEverythingAsItWas) {
  Mapping m(1 << 20, PROT_NONE);
  PageCommitter committer{m.base(), m.len(), {}, 0};
  RegionAllocator a({&PageCommitter::commit, &committer});

  committer.fail_with = ENOSPC;
  RegionAllocator::ClaimError error{};
  int commit_error = 0;
  // A failing commit during the claim reports kCommitFailed, and the hook's own error comes back
  // in commit_error.
  EXPECT_FALSE(a.add_region(m.base(), m.len(), &error, &commit_error));
  EXPECT_EQ(error, RegionAllocator::ClaimError::kCommitFailed);
  EXPECT_EQ(commit_error, ENOSPC);

  committer.fail_with = 0;
  // After the failed claim the same region can still be claimed.
  ASSERT_TRUE(a.add_region(m.base(), m.len()));
  const std::size_t free_before = a.free_bytes();
  committer.fail_with = ENOSPC;
  // 300000 bytes need pages that are not open yet; the failed commit returns null and leaves the
  // free byte count unchanged.
  EXPECT_EQ(a.allocate(300000, 1, &commit_error), nullptr);
  EXPECT_EQ(commit_error, ENOSPC);
  EXPECT_EQ(a.free_bytes(), free_before);
  a.check_consistency();

  committer.fail_with = 0;
  // On success commit_error is set back to 0, and the memset shows every byte of the block was
  // opened.
  std::byte* p = a.allocate(300000, 1, &commit_error);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(commit_error, 0);
  std::memset(p, 1, 300000);
  a.deallocate(p);
  a.check_consistency();
}

}  // namespace
}  // namespace kivo::platform
