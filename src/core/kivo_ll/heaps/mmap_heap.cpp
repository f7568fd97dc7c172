/*
 * Implements MmapHeap, its allocator handle and HeapBuf on top of shared file mappings and a
 * RegionAllocator. create takes the directory, makes and maps chunk_0 and hands it to the
 * allocator state; add_chunk appends further chunks under the grow lock. claim records each
 * chunk's Backing before the region allocator sees the chunk, so the commit hook can fallocate
 * granules as they are first used. HeapBuf allocates through allocate_or_grow: try the state, grow
 * by one chunk when nothing fits, try once more. The heap holds the state by shared_ptr, buffers
 * by raw pointer plus a live-block count, and close with pin keeps it alive until the last counted
 * block is released.
 */
#include "core/kivo_ll/heaps/mmap_heap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/panic.hpp"
#include "platform/region_allocator.hpp"

namespace kivo::core {

namespace fs = std::filesystem;
using platform::Expected;
using platform::Unexpected;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The largest int64, so sizes at or below it survive the casts to off_t and size_t below.
constexpr std::uint64_t kMaxBlock = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Where a buffer without storage points: never read or written, but a valid address.
alignas(16) constinit std::byte g_placeholder[16] = {};

// Clamps at kMax instead of wrapping: saturating_add(kMax - 10, 20) gives kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The largest file this process may make (RLIMIT_FSIZE), or kMax.
std::uint64_t file_size_limit() {
  struct rlimit limit {};
  // A failing getrlimit is treated like an unlimited file size.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMax;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// `wanted` bytes, or less when the file-size limit is lower (whole backing granules): an error
// when that leaves less than `needed`.
Expected<std::uint64_t, IoError> within_file_limit(std::uint64_t wanted, std::uint64_t needed) {
  const std::uint64_t limit = file_size_limit();
  if (wanted <= limit) return wanted;
  // Rounds the limit down to whole granules: a limit of 1,000,000 bytes with 262,144-byte granules
  // allows 786,432.
  const std::uint64_t allowed = limit / MmapHeap::kBackingGranule * MmapHeap::kBackingGranule;
  // The zero check rejects a limit below one granule even when `needed` is 0.
  if (allowed < needed || allowed == 0) {
    return Unexpected(IoError::os(EFBIG, "a heap chunk of " + std::to_string(needed) +
                                             " bytes is over the file size limit (ulimit -f) of " +
                                             std::to_string(limit) + " bytes"));
  }
  return allowed;
}

int fallocate_range(int fd, std::uint64_t offset, std::uint64_t len) {
  // posix_fallocate returns the error number itself rather than setting errno, which matches
  // BackingFn's contract.
  return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
}

// One chunk's file, as the backing hook sees it: which granules are backed already.
struct Backing {
  std::byte* base;
  std::uint64_t len;
  int fd;
  // Sized by claim; a bit is set only after backing_fn succeeded for that whole granule.
  std::vector<std::uint64_t> granules;  // one bit per kBackingGranule bytes

  bool backed(std::uint64_t g) const { return (granules[g / 64] >> (g % 64)) & 1u; }
  void mark(std::uint64_t g) { granules[g / 64] |= std::uint64_t{1} << (g % 64); }
};

}  // namespace

// The allocator lock. It is held for one allocate, free or claim: tens of nanoseconds, rarely
// the few microseconds of backing a new granule. A spin lock costs one atomic exchange to take
// and a plain store to give back (a mutex costs two atomic exchanges); a waiter spins briefly,
// then yields its processor between tries, so a holder that was descheduled gets to finish.
class AllocatorLock {
  static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 public:
  void lock() noexcept {
    // Test-and-test-and-set: the exchange is the acquire; after a failed one the waiter reads with
    // relaxed loads until the flag looks free, pausing for the first 64 rounds and yielding after
    // that, then exchanges again.
    for (int tries = 0; locked_.exchange(true, std::memory_order_acquire); ++tries) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (tries < 64) {
          cpu_relax();
          ++tries;
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct HeapAllocatorState {
  // The region allocator is handed commit with this state as its context; a null backing function
  // means posix_fallocate.
  explicit HeapAllocatorState(BackingFn fn) : regions({&commit, this}), backing_fn(fn ? fn : &fallocate_range) {}

  // The region allocator's hook: backs every granule of [begin, begin + len) not backed yet.
  static int commit(void* self_ptr, std::byte* begin, std::size_t len) {
    auto* self = static_cast<HeapAllocatorState*>(self_ptr);
    // Searches from the newest chunk backwards and stops at the first chunk containing `begin`; a
    // range is clipped to that chunk's end.
    for (auto it = self->backing.rbegin(); it != self->backing.rend(); ++it) {
      Backing& b = *it;
      if (begin < b.base || begin >= b.base + b.len) continue;
      constexpr std::uint64_t G = MmapHeap::kBackingGranule;
      const auto offset = static_cast<std::uint64_t>(begin - b.base);
      const std::uint64_t end = std::min<std::uint64_t>(offset + len, b.len);
      std::uint64_t g = offset / G;
      // With 256 KiB granules, offset 300 KiB and len 600 KiB give end 900 KiB, so granules 1 to 3
      // are checked.
      const std::uint64_t last = (end - 1) / G;
      while (g <= last) {
        if (b.backed(g)) {
          ++g;
          continue;
        }
        std::uint64_t run_end = g;
        while (run_end + 1 <= last && !b.backed(run_end + 1)) ++run_end;
        const std::uint64_t from = g * G;
        // The last granule of a chunk whose length is not a granule multiple is backed only up to
        // the chunk's end.
        const std::uint64_t to = std::min((run_end + 1) * G, b.len);
        // On failure no granule of this run is marked, so a later call tries the whole run again.
        if (int err = self->backing_fn(b.fd, from, to - from)) return err;
        for (; g <= run_end; ++g) b.mark(g);
      }
      return 0;
    }
    return EFAULT;  // the allocator asked about memory that is no chunk of ours: a bug
  }

  // A block of the region allocator, counted; null when closed or full (see HeapAllocator).
  std::byte* allocate(std::uint64_t size, std::size_t align, int* backing_error) {
    // Checked before taking the lock; larger sizes would not fit the size_t and off_t conversions.
    if (size > kMaxBlock) return nullptr;
    std::lock_guard lk(m);
    if (!open) return nullptr;
    std::byte* block = regions.allocate(static_cast<std::size_t>(size), align, backing_error);
    if (block) ++live_blocks;
    return block;
  }

  // Frees a counted block. After the heap closed, the last block out ends the state itself.
  static void release(HeapAllocatorState* state, std::byte* block) {
    // Declared before the guard so that it is destroyed after the guard: the state, which holds
    // the lock, is freed only once the lock is released.
    std::shared_ptr<HeapAllocatorState> last;  // destroyed after the lock below is released
    std::lock_guard lk(state->m);
    // After close the memory may already be unmapped, so the block is only counted, never handed
    // back.
    if (state->open) state->regions.deallocate(block);
    if (--state->live_blocks == 0 && !state->open) last = std::move(state->pin);
  }

  // The heap is going: no more allocation, no more touching the memory. Blocks still out keep
  // the state alive through `pin`.
  void close(const std::shared_ptr<HeapAllocatorState>& self) {
    std::lock_guard lk(m);
    open = false;
    // With no records left, a later commit would answer EFAULT, but allocate already refuses once
    // `open` is false.
    backing.clear();
    // A self-reference keeps the state alive while blocks are out; release drops it when the count
    // reaches zero.
    if (live_blocks != 0) pin = self;
  }

  AllocatorLock m;
  bool open = true;
  std::uint64_t live_blocks = 0;
  std::shared_ptr<HeapAllocatorState> pin;
  platform::RegionAllocator regions;
  std::vector<Backing> backing;
  BackingFn backing_fn;
};

struct MmapHeap::Impl {
  HeapDir dir;
  std::shared_ptr<HeapAllocatorState> allocator;
  mutable std::mutex grow;
  std::vector<MmapChunk> chunks;
  std::uint64_t min_chunk = 0;
  std::uint64_t grow_to = 0;  // MmapHeapOptions::grow_to

  ~Impl() {
    // Buffers that outlive the heap must find it closed before the memory goes.
    if (allocator) allocator->close(allocator);
    allocator.reset();
    for (auto& c : chunks) {
      ::unlinkat(dir.fd(), c.path.filename().c_str(), 0);
      ::munmap(c.base, c.len);
      ::close(c.fd);
    }
    chunks.clear();
    // Last, so the chunk files are already unlinked and the directory can be removed if empty.
    dir.release();
  }

  // Creates, sizes and maps chunk `index`; on failure removes the file it made.
  Expected<MmapChunk, IoError> make_chunk(std::size_t index, std::uint64_t size) const {
    MmapChunk c;
    c.path = dir.path() / ("chunk_" + std::to_string(index) + ".bin");
    const std::string name = c.path.filename().string();
    // O_EXCL and O_NOFOLLOW relative to the directory's descriptor: no file or link already at the
    // name is adopted. Mode 0600 keeps the chunk private.
    c.fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (c.fd < 0) return Unexpected(IoError::os(errno, "creating heap chunk " + c.path.string()));
    auto undo = [&](int err, std::string_view what) {
      ::close(c.fd);
      ::unlinkat(dir.fd(), name.c_str(), 0);
      return Unexpected(IoError::os(err, std::string(what) + " " + c.path.string()));
    };
    if (size > kMaxBlock) return undo(EFBIG, "sizing heap chunk");
    // ftruncate makes the file sparse; its space is reserved later, granule by granule, by the
    // commit hook.
    if (::ftruncate(c.fd, static_cast<off_t>(size)) != 0) return undo(errno, "sizing heap chunk");
    // A size of 0 reaches here and mmap rejects it, which becomes a "mapping heap chunk" error.
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0);
    if (base == MAP_FAILED) return undo(errno, "mapping heap chunk");
    c.base = static_cast<std::byte*>(base);
    c.len = size;
    return c;
  }

  void drop_chunk(MmapChunk& c) const {
    ::munmap(c.base, c.len);
    ::close(c.fd);
    ::unlinkat(dir.fd(), c.path.filename().c_str(), 0);
  }

  // Lets the region allocator take over the chunk (the first one also holds its bookkeeping).
  Expected<void, IoError> claim(MmapChunk& c) {
    std::lock_guard lk(allocator->m);
    // The first chunk also has to hold the allocator's bookkeeping, which decides the error
    // message below.
    const bool first = !allocator->regions.has_regions();
    // Pushed before add_region because claiming may call commit, which looks the chunk up in this
    // list.
    allocator->backing.push_back(Backing{c.base, c.len, c.fd, std::vector<std::uint64_t>((c.len / kBackingGranule + 64) / 64)});
    platform::RegionAllocator::ClaimError error{};
    int commit_error = 0;
    if (allocator->regions.add_region(c.base, c.len, &error, &commit_error)) return {};
    // The record is withdrawn so that no Backing describes a chunk the allocator does not own.
    allocator->backing.pop_back();
    if (error == platform::RegionAllocator::ClaimError::kCommitFailed)
      return Unexpected(IoError::os(commit_error, "backing heap chunk " + c.path.string()));
    return Unexpected(IoError::other(first ? "mmap heap: chunk too small for the allocator's metadata"
                                           : "mmap heap: allocator failed to claim the new chunk"));
  }
};

MmapHeap::MmapHeap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MmapHeap::MmapHeap(MmapHeap&&) noexcept = default;
MmapHeap& MmapHeap::operator=(MmapHeap&&) noexcept = default;
MmapHeap::~MmapHeap() = default;

Expected<MmapHeap, IoError> MmapHeap::create(const fs::path& dir, std::uint64_t initial_size, MmapHeapOptions options) {
  auto taken = HeapDir::acquire(dir);
  if (!taken) return Unexpected(taken.error());
  auto impl = std::make_unique<Impl>();
  impl->dir = std::move(*taken);
  impl->allocator = std::make_shared<HeapAllocatorState>(options.backing);
  impl->min_chunk = initial_size;
  impl->grow_to = options.grow_to;
  // The needed size is at most one granule, so chunk 0 may be shrunk to a granule-aligned file
  // limit while at least one granule, or the whole smaller initial size, fits.
  auto size = within_file_limit(initial_size, std::min(initial_size, kBackingGranule));
  if (!size) return Unexpected(size.error());
  auto chunk = impl->make_chunk(0, *size);
  if (!chunk) return Unexpected(chunk.error());
  // On claim failure the chunk file is removed here; `impl` then goes out of scope and its
  // destructor closes the state and releases the directory.
  if (auto claimed = impl->claim(*chunk); !claimed) {
    impl->drop_chunk(*chunk);
    return Unexpected(claimed.error());
  }
  impl->chunks.push_back(*chunk);
  return MmapHeap(std::move(impl));
}

std::uint64_t MmapHeap::chunk_size_for(std::uint64_t request, std::uint64_t min_chunk) {
  // Example: request 1000 gives 1000 + 250 + 4096 = 5346, rounded to 8192; with min_chunk 1 MiB
  // the result is 1 MiB.
  const std::uint64_t sum = saturating_add(saturating_add(request, request / 4), 4096);
  // bit_ceil of a value above 2^63 would not fit in 64 bits, so such sums give 0 and min_chunk
  // decides.
  const std::uint64_t power = sum > (std::uint64_t{1} << 63) ? 0 : std::bit_ceil(sum);
  return std::max(power, min_chunk);
}

Expected<void, IoError> MmapHeap::add_chunk(std::uint64_t request) {
  std::lock_guard grow(impl_->grow);
  std::uint64_t minimum = impl_->min_chunk;
  if (impl_->grow_to > minimum && !impl_->chunks.empty()) {
    const std::uint64_t last = impl_->chunks.back().len;
    // Example: min_chunk 1 MiB, grow_to 64 MiB, last chunk 4 MiB gives a minimum of 8 MiB; it
    // stops rising at 64 MiB.
    minimum = std::max(minimum, std::min(last > kMax / 2 ? kMax : last * 2, impl_->grow_to));
  }
  // The chunk may be cut to the file limit, but must still hold the request plus 4096 bytes.
  auto size = within_file_limit(chunk_size_for(request, minimum), saturating_add(request, 4096));
  if (!size) return Unexpected(size.error());
  auto chunk = impl_->make_chunk(impl_->chunks.size(), *size);
  if (!chunk) return Unexpected(chunk.error());
  if (auto claimed = impl_->claim(*chunk); !claimed) {
    impl_->drop_chunk(*chunk);
    return Unexpected(claimed.error());
  }
  impl_->chunks.push_back(*chunk);
  return {};
}

// Each handle shares ownership of the state, not of the heap's chunks or directory.
HeapAllocator MmapHeap::allocator() const { return HeapAllocator(impl_->allocator); }

void MmapHeap::remove_files() {
  std::lock_guard grow(impl_->grow);
  // A second call finds the directory released and does nothing.
  if (impl_->dir.fd() < 0) return;
  for (const auto& c : impl_->chunks) ::unlinkat(impl_->dir.fd(), c.path.filename().c_str(), 0);
  // Afterwards dir.fd() is -1, so make_chunk's openat fails and the destructor's unlinkat calls
  // fail and are ignored.
  impl_->dir.release();
}

HeapAllocatorState* MmapHeap::state() const noexcept { return impl_->allocator.get(); }

const fs::path& MmapHeap::dir() const { return impl_->dir.path(); }

std::uint64_t MmapHeap::min_chunk() const { return impl_->min_chunk; }

std::size_t MmapHeap::chunk_count() const {
  std::lock_guard grow(impl_->grow);
  return impl_->chunks.size();
}

std::vector<std::pair<fs::path, std::uint64_t>> MmapHeap::chunk_files() const {
  std::lock_guard grow(impl_->grow);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  for (const auto& c : impl_->chunks) out.emplace_back(c.path, c.len);
  return out;
}

std::byte* HeapAllocator::allocate(std::uint64_t size, std::size_t align, int* backing_error) const {
  if (backing_error) *backing_error = 0;
  // The placeholder is never counted; deallocate ignores size 0, so it never reaches release.
  if (size == 0) return g_placeholder;
  // A default-constructed handle has no state and always returns null.
  return state_ ? state_->allocate(size, align, backing_error) : nullptr;
}

void HeapAllocator::deallocate(std::byte* block, std::uint64_t size, std::size_t) const {
  if (size == 0 || block == nullptr || !state_) return;
  HeapAllocatorState::release(state_.get(), block);
}

HeapBuf::HeapBuf() noexcept : ptr_(g_placeholder) {}

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : ptr_(std::exchange(other.ptr_, g_placeholder)),
      state_(std::exchange(other.state_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    free_storage();
    ptr_ = std::exchange(other.ptr_, g_placeholder);
    state_ = std::exchange(other.state_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

HeapBuf::~HeapBuf() { free_storage(); }

void HeapBuf::free_storage() noexcept {
  // Capacity 0 marks the placeholder, which is never released.
  if (capacity_ != 0) HeapAllocatorState::release(state_, ptr_);
  ptr_ = g_placeholder;
  state_ = nullptr;
  capacity_ = 0;
  len_ = 0;
}

namespace {

// Allocates `size` bytes from `heap`; when the heap has no room, grows it by one chunk sized for
// `grow_request` and tries once more.
Expected<std::byte*, IoError> allocate_or_grow(MmapHeap& heap, HeapAllocatorState* state, std::uint64_t size,
                                               std::uint64_t grow_request) {
  int backing_error = 0;
  // A backing error returns at once instead of growing; only "no room" leads to add_chunk and one
  // retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::byte* block = state->allocate(size, 1, &backing_error)) return block;
    if (backing_error) return Unexpected(IoError::os(backing_error, "backing heap memory in " + heap.dir().string()));
    if (attempt == 0)
      if (auto grown = heap.add_chunk(grow_request); !grown) return Unexpected(grown.error());
  }
  return Unexpected(IoError::other("mmap heap OOM after grow"));
}

}  // namespace

HeapBuf::HeapBuf(std::byte* block, HeapAllocatorState* state, std::uint64_t capacity, std::uint64_t len) noexcept
    : ptr_(block), state_(state), capacity_(capacity), len_(len) {}

Expected<HeapBuf, IoError> HeapBuf::from_slice(MmapHeap& heap, std::span<const std::byte> bytes) {
  if (bytes.empty()) return HeapBuf();
  // Example: 3 bytes get an 8-byte block; the growth request below is the 3 bytes, and
  // chunk_size_for's 4096 of slack covers the 8.
  const std::uint64_t capacity = std::max<std::uint64_t>(bytes.size(), 8);
  HeapAllocatorState* state = heap.state();
  // Any failure here, backing errors included, falls through to allocate_or_grow, which retries
  // and reports the error.
  std::byte* block = state->allocate(capacity, 1, nullptr);  // the common case, without the error path
  if (block == nullptr) {
    auto grown = allocate_or_grow(heap, state, capacity, bytes.size());
    if (!grown) return Unexpected(std::move(grown.error()));
    block = *grown;
  }
  std::memcpy(block, bytes.data(), bytes.size());
  return HeapBuf(block, state, capacity, bytes.size());
}

Expected<HeapBuf, IoError> HeapBuf::from_slice(MmapHeap& heap, std::string_view bytes) {
  return from_slice(heap, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Expected<void, IoError> HeapBuf::reserve(MmapHeap& heap, std::uint64_t needed) {
  if (capacity_ >= needed) return {};
  const std::uint64_t doubled = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
  // Example: capacity 100, needed 150 gives 200; an empty buffer asked for 5 gets 8.
  const std::uint64_t capacity = std::max({doubled, needed, std::uint64_t{8}});
  HeapAllocatorState* state = heap.state();
  KIVO_ASSERT(capacity_ == 0 || state_ == state, "HeapBuf grown through a heap that is not its own");
  // The retry asks for the whole new block, so the added chunk is sized for that block.
  auto block = allocate_or_grow(heap, state, capacity, capacity);
  if (!block) return Unexpected(block.error());
  if (len_ != 0) std::memcpy(*block, ptr_, static_cast<std::size_t>(len_));
  // Saved because free_storage resets len_ to 0.
  const std::uint64_t len = len_;
  free_storage();
  ptr_ = *block;
  state_ = state;
  capacity_ = capacity;
  len_ = len;
  return {};
}

void HeapBuf::append(std::span<const std::byte> bytes) {
  // Written as capacity_ - len_ so that the check cannot overflow as len_ + size could.
  KIVO_ASSERT(bytes.size() <= capacity_ - len_, "HeapBuf::append beyond capacity");
  if (!bytes.empty()) std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void HeapBuf::overwrite(std::uint64_t offset, std::span<const std::byte> bytes) {
  KIVO_ASSERT(offset <= len_ && bytes.size() <= len_ - offset, "HeapBuf::overwrite beyond the length");
  if (!bytes.empty()) std::memcpy(ptr_ + offset, bytes.data(), bytes.size());
}

void HeapBuf::extend_zeroed(std::uint64_t new_len) {
  KIVO_ASSERT(new_len <= capacity_, "HeapBuf::extend_zeroed beyond capacity");
  if (new_len > len_) {
    std::memset(ptr_ + len_, 0, static_cast<std::size_t>(new_len - len_));
    len_ = new_len;
  }
}

void HeapBuf::truncate(std::uint64_t new_len) {
  KIVO_ASSERT(new_len <= len_, "HeapBuf::truncate cannot lengthen");
  // The bytes beyond the new length are left in the block and may show again after extend_zeroed
  // only if overwritten with zeros there.
  len_ = new_len;
}

void HeapBuf::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  const std::uint64_t n = bytes.size();
  KIVO_ASSERT(offset <= capacity_ && n <= capacity_ - offset, "HeapBuf::write_at beyond capacity");
  // Example: length 10, capacity 32, offset 14, 4 bytes: bytes 10 to 13 are zeroed, then the write
  // appends, giving length 18.
  if (offset > len_) extend_zeroed(offset);
  if (offset == len_) {
    append(bytes);
    return;
  }
  // Example: length 10, offset 5, 10 bytes: the length grows to 15 with zeros first, then bytes 5
  // to 14 are overwritten.
  if (offset + n > len_) extend_zeroed(offset + n);
  overwrite(offset, bytes);
}

}  // namespace kivo::core
