// The memory-mapped heap: chunk growth, buffer growth and reuse, exhaustion, a full disk, and
// buffers that outlive their heap.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/kivo_ll/heaps/mmap_heap.hpp"
#include "heap_fixture.hpp"
#include "platform/panic.hpp"

namespace kivo::core::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Fills byte i with seed + 7*i, wrapping through char, so the content changes from byte to byte
// and a shifted or partial copy fails the comparison.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class MmapHeapTest : public ScratchDirTest {
 protected:
  // Every heap in these tests lives at root()/heap, with initial as the size of its first chunk.
  MmapHeap make(std::uint64_t initial, MmapHeapOptions options = {}) {
    auto heap = MmapHeap::create(root() / "heap", initial, options);
    EXPECT_TRUE(heap) << to_string(heap.error());
    return std::move(*heap);
  }
};

// Each row gives a request, a minimum chunk and the expected chunk; 51 MiB still fits a 64 MiB
// chunk while 52 MiB gets 128 MiB, and even a zero or one-byte minimum gives at least 4096.
TEST(ChunkSize, FollowsTheGrowthRuleAndSaturates) {
  struct Case {
    std::uint64_t request, min_chunk, expected;
  };
  const Case cases[] = {
      {10 * MiB, 64 * MiB, 64 * MiB},
      {51 * MiB, 64 * MiB, 64 * MiB},
      {52 * MiB, 64 * MiB, 128 * MiB},
      {100 * MiB, 64 * MiB, 128 * MiB},
      {0, 1, 4096},
      {4096 - 4096, 0, 4096},
      {3 * MiB, 1 * MiB, 4 * MiB},
      // The sum saturates and its power of two does not fit: the minimum is what remains.
      {kU64Max, 64 * MiB, 64 * MiB},
      {(std::uint64_t{1} << 63) - 1, 64 * MiB, 64 * MiB},
      {std::uint64_t{1} << 62, 1, std::uint64_t{1} << 63},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MmapHeap::chunk_size_for(c.request, c.min_chunk), c.expected) << c.request << " " << c.min_chunk;
}

// Chunk 0 comes from make; add_chunk(10) gets the 1 MiB minimum and add_chunk(3 MiB) gets 4 MiB,
// as in the matching chunk_size_for row, and each file's size on disk must equal its reported
// size.
TEST_F(MmapHeapTest, ChunksAreNumberedAndSizedByTheRule) {
  MmapHeap heap = make(1 * MiB);
  EXPECT_EQ(heap.min_chunk(), 1 * MiB);
  ASSERT_TRUE(heap.add_chunk(10));
  ASSERT_TRUE(heap.add_chunk(3 * MiB));
  const auto files = heap.chunk_files();
  ASSERT_EQ(files.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].first, heap.dir() / ("chunk_" + std::to_string(i) + ".bin"));
    EXPECT_EQ(fs::file_size(files[i].first), files[i].second);
  }
  EXPECT_EQ(files[1].second, 1 * MiB);
  EXPECT_EQ(files[2].second, 4 * MiB);
}

// chunk_1.bin is the name the next chunk would take, so an existing file there must fail add_chunk
// with file_exists and leave both the chunk count and the ten-byte file as they were.
TEST_F(MmapHeapTest, AddingAChunkWhoseFileExistsFailsAndChangesNothing) {
  MmapHeap heap = make(1 * MiB);
  write_file(heap.dir() / "chunk_1.bin", "in the way");
  auto added = heap.add_chunk(1);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, std::errc::file_exists);
  EXPECT_EQ(heap.chunk_count(), 1u);
  EXPECT_EQ(fs::file_size(heap.dir() / "chunk_1.bin"), 10u) << "a file we did not make is not removed";
  EXPECT_TRUE(HeapBuf::from_slice(heap, std::string_view("still works")));
}

// 1024 bytes is too small for a first chunk; the refusal is a heap error, not a system one, and
// its text names metadata.
TEST_F(MmapHeapTest, ATooSmallFirstChunkIsRefused) {
  auto heap = MmapHeap::create(root() / "heap", 1024);
  ASSERT_FALSE(heap);
  EXPECT_FALSE(heap.error().from_system());
  EXPECT_NE(to_string(heap.error()).find("metadata"), std::string::npos);
}

// An empty slice gets no capacity at all, while three bytes get a capacity of 8.
TEST_F(MmapHeapTest, BuffersGrowGeometricallyAndKeepTheirBytes) {
  MmapHeap heap = make(1 * MiB);
  auto empty = HeapBuf::from_slice(heap, std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  auto three = HeapBuf::from_slice(heap, std::string_view("abc"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->capacity(), 8u);
  EXPECT_EQ(three->view(), "abc");

  struct Step {
    std::uint64_t needed, capacity;
  };
  HeapBuf buf;
  // The steps fit growth to the larger of twice the capacity and the need: 5 and 8 fit in 8, 9
  // doubles to 16, 100 exceeds 2*16 = 32 and is taken as is, and 101 doubles 100 to 200.
  for (const Step s : {Step{5, 8}, Step{8, 8}, Step{9, 16}, Step{100, 100}, Step{101, 200}}) {
    ASSERT_TRUE(buf.reserve(heap, s.needed));
    EXPECT_EQ(buf.capacity(), s.capacity) << s.needed;
    // Appends exactly the bytes that bring size up to needed, with a different seed each step, so
    // any byte lost or moved during growth shows in the comparison.
    const std::string more = pattern(s.needed - buf.size(), static_cast<char>(s.needed));
    const std::string before(buf.view());
    buf.append(std::string_view(more));
    EXPECT_EQ(buf.view(), before + more) << "growth copies the bytes in use";
  }
}

// Writing empty bytes at 9 extends "aXY123" from 6 to 9 bytes with three zeros; truncate shortens
// size but keeps capacity 16; writing 7 bytes at 15 would end at 22, past capacity, and panics
// instead of growing.
TEST_F(MmapHeapTest, WritesZeroFillGapsAndTruncationKeepsCapacity) {
  MmapHeap heap = make(1 * MiB);
  auto buf = HeapBuf::from_slice(heap, std::string_view("abcd"));
  ASSERT_TRUE(buf && buf->reserve(heap, 16));
  const auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  buf->write_at(1, bytes("XY"));
  EXPECT_EQ(buf->view(), "aXYd");
  buf->write_at(3, bytes("123"));
  EXPECT_EQ(buf->view(), "aXY123");
  buf->write_at(9, bytes(""));
  EXPECT_EQ(buf->view(), std::string("aXY123\0\0\0", 9));
  buf->truncate(2);
  EXPECT_EQ(buf->view(), "aX");
  EXPECT_EQ(buf->capacity(), 16u);
  buf->extend_zeroed(4);
  EXPECT_EQ(buf->view(), std::string("aX\0\0", 4));
  EXPECT_THROW(buf->write_at(15, bytes("toolong")), platform::Panic);
}

// Each buffer is freed at the end of its scope, so the 4000-byte block must come back at the same
// address on all 100 later allocations, and the heap never needs a second chunk.
TEST_F(MmapHeapTest, FreedBlocksAreReused) {
  MmapHeap heap = make(1 * MiB);
  const std::string content = pattern(4000, 'a');
  const std::byte* first = nullptr;
  {
    auto a = HeapBuf::from_slice(heap, std::string_view(content));
    ASSERT_TRUE(a);
    first = a->bytes().data();
  }
  for (int i = 0; i < 100; ++i) {
    auto again = HeapBuf::from_slice(heap, std::string_view(content));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes().data(), first);
  }
  EXPECT_EQ(heap.chunk_count(), 1u);
}

// 300 KiB cannot fit the 64 KiB first chunk, so exactly one chunk is added and the retried
// allocation must then succeed.
TEST_F(MmapHeapTest, GrowsByAChunkWhenFullAndTheRetryFits) {
  MmapHeap heap = make(64 * KiB);
  const std::string big = pattern(300 * KiB, 'q');
  auto from = HeapBuf::from_slice(heap, std::string_view(big));
  ASSERT_TRUE(from) << to_string(from.error());
  EXPECT_EQ(from->view(), big);
  EXPECT_EQ(heap.chunk_count(), 2u);

  // Doubling asks for more than the needed length: the chunk added is sized for the block tried.
  HeapBuf grown;
  // Reserves 1, 2, 4 and so on up to 2 MiB and fills each to the full size, so every reserve
  // starts from a full buffer and forces a move.
  for (std::uint64_t n = 1; n <= 2 * MiB; n *= 2) {
    ASSERT_TRUE(grown.reserve(heap, n)) << n;
    grown.extend_zeroed(n);
  }
  EXPECT_EQ(grown.size(), 2 * MiB);
}

// 2^63 is beyond the signed 64-bit range: the heap is expected to add one chunk of the 1 MiB
// minimum, retry, then report OOM, leaving the buffer's bytes and its capacity of 8 unchanged.
TEST_F(MmapHeapTest, ALengthBeyondTheSignedRangeAddsOneChunkThenFails) {
  MmapHeap heap = make(1 * MiB);
  auto buf = HeapBuf::from_slice(heap, std::string_view("keep"));
  ASSERT_TRUE(buf);
  auto failed = buf->reserve(heap, std::uint64_t{1} << 63);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().from_system());
  EXPECT_EQ(to_string(failed.error()), "mmap heap OOM after grow");
  const auto files = heap.chunk_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].second, 1 * MiB);
  EXPECT_EQ(buf->view(), "keep");
  EXPECT_EQ(buf->capacity(), 8u);
}

// Plays a disk that fills up: backing succeeds for a budget of bytes, then reports ENOSPC.
std::atomic<std::uint64_t> g_disk_budget{0};
// compare_exchange_weak reloads left when it fails, whether spuriously or because another thread
// spent budget, so concurrent callers can never overdraw; when len exceeds what is left it returns
// ENOSPC without touching the budget.
int budgeted_backing(int, std::uint64_t, std::uint64_t len) {
  std::uint64_t left = g_disk_budget.load();
  while (true) {
    if (left < len) return ENOSPC;
    if (g_disk_budget.compare_exchange_weak(left, left - len)) return 0;
  }
}

// With a 1 MiB budget the 4 MiB reserve must fail with no_space_on_device, leave the buffer empty
// and add no chunk; after the budget is raised the same request must succeed, and the earlier
// small buffer keeps its bytes.
TEST_F(MmapHeapTest, AFullDiskFailsTheAllocationInsteadOfTheProcess) {
  g_disk_budget = 1 * MiB;
  MmapHeap heap = make(16 * MiB, {.backing = &budgeted_backing});
  auto small = HeapBuf::from_slice(heap, std::string_view("fits"));
  ASSERT_TRUE(small);
  HeapBuf buf;
  auto failed = buf.reserve(heap, 4 * MiB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::errc::no_space_on_device);
  EXPECT_NE(to_string(failed.error()).find("No space left on device"), std::string::npos);
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(heap.chunk_count(), 1u) << "a full disk is not a reason to add chunks";
  // Room comes back (space freed elsewhere): the same request now succeeds and is writable.
  g_disk_budget = 64 * MiB;
  ASSERT_TRUE(buf.reserve(heap, 4 * MiB));
  buf.extend_zeroed(4 * MiB);
  EXPECT_EQ(small->view(), "fits");
}

TEST_F(MmapHeapTest, AFileSizeLimitFailsGrowthWithAClearError) {
  // The threadsafe style runs the death-test child by re-executing the test binary rather than
  // plainly forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = root() / "limited";
  auto run_limited = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto heap = MmapHeap::create(dir, 1 * MiB);
    if (!heap) std::_Exit(10);
    // The 2 MiB limit is set after the 1 MiB first chunk exists, so only the new chunk file that 4
    // MiB needs goes past it.
    struct rlimit limit {2 * MiB, 2 * MiB};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool clear = false;
    {
      HeapBuf buf;
      auto grown = buf.reserve(*heap, 4 * MiB);  // needs a chunk file beyond the limit
      // The child counts as passing only if the error is file_too_large, no chunk was counted, and
      // no partial chunk_1.bin was left behind.
      clear = !grown && grown.error().code == std::errc::file_too_large && heap->chunk_count() == 1 &&
              !fs::exists(heap->dir() / "chunk_1.bin");
    }
    // std::_Exit runs no destructors, so the heap is dropped here, by assigning it an error,
    // before the process ends.
    heap = platform::Unexpected(platform::IoError::other("dropped"));
    std::error_code ignored;
    fs::remove_all(root(), ignored);  // this child skips TearDown
    std::_Exit(clear ? 0 : 1);
  };
  EXPECT_EXIT(run_limited(), ::testing::ExitedWithCode(0), "");
}

// After reset the heap's directory must be gone and the surviving allocator copy must return
// nullptr; the block and the buffer taken earlier are still released afterwards.
TEST_F(MmapHeapTest, BuffersOutlivingTheirHeapFreeNothing) {
  auto heap = std::make_unique<MmapHeap>(make(1 * MiB));
  auto buf = HeapBuf::from_slice(*heap, std::string_view("orphan"));
  ASSERT_TRUE(buf);
  HeapAllocator alloc = heap->allocator();
  std::byte* raw = alloc.allocate(100, 1);
  ASSERT_NE(raw, nullptr);
  const fs::path dir = heap->dir();
  heap.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(alloc.allocate(16, 1), nullptr) << "a dropped heap allocates nothing";
  // Releasing after the heap went touches no memory (the mapping is gone); the last block out
  // also ends the allocator's bookkeeping record (a leak checker would see it otherwise).
  alloc.deallocate(raw, 100, 1);
  *buf = HeapBuf();
}

// Six threads each make 300 buffers and keep the latest 20; with up to 20000 bytes each this is
// more than the 256 KiB first chunk can hold, so growth happens while other threads allocate and
// free, and every buffer's bytes are checked when dropped and again at the end.
TEST_F(MmapHeapTest, ManyThreadsAllocateFreeAndGrowTogether) {
  MmapHeap heap = make(256 * KiB);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<HeapBuf, std::string>> held;
      for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 to 20000 bytes; for t = 1, i = 2 it is 1 + (262 + 17) % 20000 = 280.
        const std::string content = pattern(1 + (i * 131 + t * 17) % 20000, static_cast<char>(t + i));
        auto buf = HeapBuf::from_slice(heap, std::string_view(content));
        if (!buf) {
          ++bad;
          return;
        }
        held.emplace_back(std::move(*buf), content);
        if (held.size() > 20) {
          if (held.front().first.view() != held.front().second) ++bad;
          held.erase(held.begin());
        }
      }
      for (auto& [buf, content] : held)
        if (buf.view() != content) ++bad;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(heap.chunk_count(), 1u);
}

}  // namespace
}  // namespace kivo::core::testing
