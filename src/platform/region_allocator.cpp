/*
 * Allocates blocks inside memory regions handed to it, using two-level segregated size classes.
 * Each region starts with a RegionRecord (the first region also holds Control, which has every
 * list and bitmap) and then blocks laid end to end up to a used fence header. A free block sits in
 * a doubly linked list for its size class, marked in two bitmaps so find_free locates a fitting
 * class with bit scans, and writes its size into the next block's prev_size so free_block can
 * merge with both neighbours. Freed blocks up to 256 KiB first go to unmerged quick lists, merged
 * back by release_quick_lists when a search fails. A commit hook runs before memory is first
 * written, so regions may be reserved without backing.
 */
#include "platform/region_allocator.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "platform/panic.hpp"

namespace kivo::platform {
namespace {

// Set on blocks handed out or cached, and on each region's fence, so no merge ever crosses them.
constexpr std::uint64_t kUsed = 1;
// Set when the block before is not free; only when it is clear does prev_size hold that block's
// size and free_block merge backwards.
constexpr std::uint64_t kPrevUsed = 2;
constexpr std::uint64_t kCached = 4;  // in use as far as its neighbours know, but held in a quick list
// The low four bits of size_flags are flags; size() masks them off.
constexpr std::uint64_t kFlagMask = 15;

// Freed blocks up to kQuickMax bytes go to a quick list per size class without merging, and the
// next request of that class takes the newest one back at once if it is large enough; a list
// holds at most kQuickDepth blocks and all lists together at most kQuickBudget bytes. When no
// free block fits, the lists are merged back.
constexpr std::size_t kQuickMax = std::size_t{256} << 10;
constexpr std::uint32_t kQuickDepth = 32;
constexpr std::size_t kQuickBudget = std::size_t{1} << 20;

// Two-level size classes: below kSmall, one list per 16 bytes; above, kSlCount lists per power
// of two.
constexpr unsigned kSlLog2 = 5;
// Worked example: kSmall is 512 and index_of(1000) gives fl 9 - 9 + 1 = 1 and sl (1000 >> 4) ^ 32
// = 30, the class of sizes 992 to 1007.
constexpr unsigned kSlCount = 1u << kSlLog2;
constexpr unsigned kAlignLog2 = 4;
constexpr unsigned kFlShift = kSlLog2 + kAlignLog2;
constexpr std::size_t kSmall = std::size_t{1} << kFlShift;
// Class rows for every power of two up to 2^63, plus row 0 for sizes below kSmall.
constexpr unsigned kFlCount = 64 - kFlShift + 1;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) & ~(to - 1); }

constexpr unsigned msb(std::uint64_t x) { return 63u - static_cast<unsigned>(std::countl_zero(x)); }

struct Index {
  unsigned fl;
  unsigned sl;
};

constexpr Index index_of(std::size_t size) {
  if (size < kSmall) return {0, static_cast<unsigned>(size / (kSmall / kSlCount))};
  const unsigned m = msb(size);
  return {m - kFlShift + 1, static_cast<unsigned>(size >> (m - kSlLog2)) ^ kSlCount};
}

// Flattens a class into one quick-list index: fl * 32 + sl.
constexpr std::size_t quick_bin(Index i) { return std::size_t{i.fl} * kSlCount + i.sl; }

// Rounded up to the start of the next class, so every block of the class found fits.
Index search_index_of(std::size_t size) {
  // Adding one class width minus one moves the size into the next class unless it already starts
  // one: 1000 becomes 1015, class (1, 31), sizes 1008 to 1023, all of which fit 1000.
  if (size >= kSmall) size += (std::size_t{1} << (msb(size) - kSlLog2)) - 1;
  return index_of(size);
}

// index_of(256 KiB) is (10, 0), so quick bins 0 to 320 exist.
constexpr std::size_t kQuickBins = quick_bin(index_of(kQuickMax)) + 1;

// Placed at each region's start (after Control in the first one), linking the regions; the block
// walk in check_consistency starts right after it and stops at the fence before `end`.
struct RegionRecord {
  RegionRecord* next;
  std::byte* end;
};
static_assert(sizeof(RegionRecord) == 16);

}  // namespace

// Lives in place at the start of each block; next_free and prev_free mean something only while the
// block is free or, next_free alone, while it is in a quick list.
struct RegionAllocator::Block {
  std::uint64_t prev_size;  // the previous block's size, while it is free
  std::uint64_t size_flags;
  Block* next_free;  // free blocks only
  Block* prev_free;

  std::size_t size() const { return size_flags & ~kFlagMask; }
  bool used() const { return (size_flags & kUsed) != 0; }
  bool cached() const { return (size_flags & kCached) != 0; }
  bool prev_used() const { return (size_flags & kPrevUsed) != 0; }
  std::byte* bytes() { return reinterpret_cast<std::byte*>(this); }
  Block* next() { return reinterpret_cast<Block*>(bytes() + size()); }
  // Valid only while prev_used() is false, since prev_size is written by insert_free only.
  Block* prev() { return reinterpret_cast<Block*>(bytes() - prev_size); }
  std::byte* payload() { return bytes() + kHeader; }
  static Block* of(std::byte* payload) { return reinterpret_cast<Block*>(payload - kHeader); }
  static Block* at(std::byte* p) { return reinterpret_cast<Block*>(p); }
};

// Built by placement new inside the first region added, so all allocator state lives in the
// managed memory.
struct RegionAllocator::Control {
  std::uint64_t fl_bitmap = 0;
  // Bit sl of sl_bitmap[fl] is set while heads[fl][sl] is non-empty, and bit fl of fl_bitmap while
  // any bit of sl_bitmap[fl] is.
  std::uint32_t sl_bitmap[kFlCount] = {};
  Block* heads[kFlCount][kSlCount] = {};
  RegionRecord* regions = nullptr;
  std::size_t region_count = 0;
  std::size_t free_bytes = 0;  // in free blocks (quick lists not included)
  Block* quick[kQuickBins] = {};
  std::uint32_t quick_count[kQuickBins] = {};
  std::size_t quick_bytes = 0;
};

int RegionAllocator::commit(std::byte* begin, std::size_t len) const {
  // Without a hook nothing needs committing, so the result is 0 (success).
  return hook_.fn ? hook_.fn(hook_.context, begin, len) : 0;
}

std::size_t RegionAllocator::block_size_for(std::size_t size) {
  // A result of 0 means too large; a request of 0 bytes is sized as 1.
  if (size > kMaxRequest) return 0;
  return std::max(round_up(std::max<std::size_t>(size, 1) + kHeader, kAlign), kMinBlock);
}

bool RegionAllocator::add_region(std::byte* base, std::size_t len, ClaimError* error, int* commit_error) {
  auto fail = [&](ClaimError e, int err) {
    if (error) *error = e;
    if (commit_error) *commit_error = err;
    return false;
  };
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  // begin is rounded up and end down to kAlign, so both lie inside the given range.
  std::byte* begin = base + (round_up(addr, kAlign) - addr);
  std::byte* end = base + ((addr + len) & ~(std::uintptr_t{kAlign} - 1)) - addr;
  std::byte* cursor = begin;
  // Control takes room only in the first region; later regions hold just their record.
  if (control_ == nullptr) cursor += round_up(sizeof(Control), kAlign);
  std::byte* record_at = cursor;
  cursor += sizeof(RegionRecord);
  // The region must hold at least a minimum block plus the fence header after the record.
  if (end <= cursor || static_cast<std::size_t>(end - cursor) < kMinBlock + kHeader)
    return fail(ClaimError::kTooSmall, 0);
  // Only the front (Control, record, first minimum block) and the fence are committed now;
  // allocate commits the rest of each block when it hands it out.
  if (int err = commit(begin, static_cast<std::size_t>(cursor - begin) + kMinBlock))
    return fail(ClaimError::kCommitFailed, err);
  if (int err = commit(end - kHeader, kHeader)) return fail(ClaimError::kCommitFailed, err);

  // Control is built only after both commits succeed, so a failed add leaves the allocator
  // unchanged.
  if (control_ == nullptr) control_ = new (begin) Control{};
  auto* record = new (record_at) RegionRecord{control_->regions, end};
  control_->regions = record;
  ++control_->region_count;

  Block* first = Block::at(cursor);
  first->prev_size = 0;
  // kPrevUsed is set because nothing before the first block exists to merge with.
  first->size_flags = static_cast<std::uint64_t>(end - kHeader - cursor) | kPrevUsed;
  Block* fence = Block::at(end - kHeader);
  fence->prev_size = 0;
  // Size 0 ends the block walk in check_consistency; kUsed stops free_block merging past the
  // region's end.
  fence->size_flags = kUsed;
  insert_free(first);
  return true;
}

void RegionAllocator::insert_free(Block* b) {
  const Index i = index_of(b->size());
  Block*& head = control_->heads[i.fl][i.sl];
  b->next_free = head;
  b->prev_free = nullptr;
  if (head) head->prev_free = b;
  head = b;
  control_->sl_bitmap[i.fl] |= 1u << i.sl;
  control_->fl_bitmap |= std::uint64_t{1} << i.fl;
  // Mirrors the size into the following block and clears its kPrevUsed so freeing that block later
  // can merge backwards.
  Block* n = b->next();
  n->prev_size = b->size();
  n->size_flags &= ~kPrevUsed;
  control_->free_bytes += b->size();
}

void RegionAllocator::remove_free(Block* b) {
  const Index i = index_of(b->size());
  if (b->prev_free)
    b->prev_free->next_free = b->next_free;
  else
    control_->heads[i.fl][i.sl] = b->next_free;
  // The following block's kPrevUsed is not restored here; callers that hand the block out set it
  // in split_tail, and merges replace it with a new free block.
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  if (control_->heads[i.fl][i.sl] == nullptr) {
    control_->sl_bitmap[i.fl] &= ~(1u << i.sl);
    if (control_->sl_bitmap[i.fl] == 0) control_->fl_bitmap &= ~(std::uint64_t{1} << i.fl);
  }
  control_->free_bytes -= b->size();
}

RegionAllocator::Block* RegionAllocator::find_free(std::size_t need) const {
  const Index i = search_index_of(need);
  if (i.fl >= kFlCount) return nullptr;
  // Keeps classes of this row from the rounded one upwards.
  std::uint32_t sl_map = control_->sl_bitmap[i.fl] & (~0u << i.sl);
  unsigned fl = i.fl;
  if (sl_map == 0) {
    // Guards the shift, which would be undefined for fl + 1 == 64.
    const std::uint64_t fl_map = fl + 1 >= 64 ? 0 : control_->fl_bitmap & (~std::uint64_t{0} << (fl + 1));
    if (fl_map == 0) return first_fit_in_own_class(need);
    fl = static_cast<unsigned>(std::countr_zero(fl_map));
    sl_map = control_->sl_bitmap[fl];
  }
  // Any block of the chosen class is at least `need`, so the list head is taken without checking.
  return control_->heads[fl][std::countr_zero(sl_map)];
}

// The rounded search skips the request's own class, whose blocks may be smaller than the
// request; near exhaustion a block there can still fit, so look through that one list.
RegionAllocator::Block* RegionAllocator::first_fit_in_own_class(std::size_t need) const {
  const Index i = index_of(need);
  if (i.fl >= kFlCount) return nullptr;
  for (Block* b = control_->heads[i.fl][i.sl]; b; b = b->next_free)
    if (b->size() >= need) return b;
  return nullptr;
}

// Splits a free-to-be block in two at `gap`: the front stays free, the rest is returned.
RegionAllocator::Block* RegionAllocator::take_front_gap(Block* b, std::size_t gap) {
  const std::size_t whole = b->size();
  // rest gets its size before insert_free, which then writes prev_size = gap into rest and clears
  // its kPrevUsed.
  Block* rest = Block::at(b->bytes() + gap);
  rest->size_flags = whole - gap;  // not used; the front before it is free
  b->size_flags = gap | (b->size_flags & kPrevUsed);
  insert_free(b);
  return rest;
}

// Cuts `b` down to `need` bytes when the tail can stand as a block of its own, and marks `b`
// used.
void RegionAllocator::split_tail(Block* b, std::size_t need) {
  const std::size_t whole = b->size();
  // A tail under kMinBlock cannot stand alone, so the block is handed out whole with the slack
  // inside it.
  if (whole - need >= kMinBlock) {
    b->size_flags = need | (b->size_flags & kPrevUsed);
    Block* tail = b->next();
    tail->size_flags = (whole - need) | kPrevUsed;
    insert_free(tail);
  }
  b->size_flags |= kUsed;
  // Set in both cases: the neighbour behind is either the new free tail or the block that followed
  // before.
  b->next()->size_flags |= kPrevUsed;
}

std::byte* RegionAllocator::allocate(std::size_t size, std::size_t align, int* commit_error) {
  if (commit_error) *commit_error = 0;
  if (control_ == nullptr) return nullptr;
  const std::size_t need = block_size_for(size);
  // Rejects sizes past kMaxRequest and alignments that are not powers of two.
  if (need == 0 || (align & (align - 1)) != 0) return nullptr;
  const bool aligned = align > kAlign;
  if (aligned && align > kMaxRequest) return nullptr;
  if (!aligned && need <= kQuickMax) {
    // A quick-listed block was handed out before, so it is committed already.
    const std::size_t bin = quick_bin(index_of(need));
    // Only the newest block is tried; a bin covers a class (say 992 to 1007 bytes), so it may be
    // smaller than `need`, and then the general search runs.
    if (Block* q = control_->quick[bin]; q && q->size() >= need) {
      control_->quick[bin] = q->next_free;
      --control_->quick_count[bin];
      control_->quick_bytes -= q->size();
      // The block stays kUsed, so its neighbours never saw it as free and need no update.
      q->size_flags &= ~kCached;
      return q->payload();
    }
  }
  // An over-aligned request searches for room to cut a free block off its front.
  const std::size_t search = aligned ? need + align + kMinBlock : need;
  Block* b = find_free(search);
  // Merging the quick lists can join neighbours into a block that fits, so the search is tried
  // once more.
  if (b == nullptr && control_->quick_bytes != 0) {
    release_quick_lists();
    b = find_free(search);
  }
  if (b == nullptr) return nullptr;

  std::size_t gap = 0;
  if (aligned) {
    const auto p0 = reinterpret_cast<std::uintptr_t>(b->payload());
    std::uintptr_t p = round_up(p0, align);
    // A gap under kMinBlock could not stand as a free block, so the next aligned address past
    // kMinBlock is used instead.
    if (p != p0 && p - p0 < kMinBlock) p = round_up(p0 + kMinBlock, align);
    gap = p - p0;
  }
  // Everything this call writes lies in [b, b + touched): the block, and the header and links of
  // the tail split off behind it.
  const std::size_t touched = std::min(b->size(), gap + need + kMinBlock);
  // Commit happens before the block leaves its list, so a failure leaves every list and count as
  // they were.
  if (int err = commit(b->bytes(), touched)) {
    if (commit_error) *commit_error = err;
    return nullptr;
  }
  remove_free(b);
  if (gap != 0) b = take_front_gap(b, gap);
  split_tail(b, need);
  return b->payload();
}

void RegionAllocator::deallocate(std::byte* ptr) {
  if (ptr == nullptr) return;
  Block* b = Block::of(ptr);
  // A block that is not marked used, or is already cached, was never handed out or is already
  // freed.
  KIVO_ASSERT(control_ != nullptr && b->used() && !b->cached(), "region allocator: freeing a block that is not in use");
  KIVO_ASSERT(b->next()->prev_used(), "region allocator: block header damaged");
  const std::size_t bin = quick_bin(index_of(b->size()));
  // The block is cached only while its bin holds under 32 blocks and all quick lists stay within 1
  // MiB; otherwise it is merged at once.
  if (b->size() <= kQuickMax && control_->quick_count[bin] < kQuickDepth &&
      control_->quick_bytes + b->size() <= kQuickBudget) {
    b->size_flags |= kCached;
    b->next_free = control_->quick[bin];
    control_->quick[bin] = b;
    ++control_->quick_count[bin];
    control_->quick_bytes += b->size();
    return;
  }
  free_block(b);
}

void RegionAllocator::release_quick_lists() {
  for (std::size_t bin = 0; bin < kQuickBins; ++bin) {
    // Each bin is emptied and its count reset before its blocks are merged back one by one.
    Block* b = std::exchange(control_->quick[bin], nullptr);
    control_->quick_count[bin] = 0;
    while (b) {
      Block* next = b->next_free;
      b->size_flags &= ~kCached;
      free_block(b);
      b = next;
    }
  }
  control_->quick_bytes = 0;
}

void RegionAllocator::free_block(Block* b) {
  std::size_t size = b->size();
  Block* n = b->next();
  // Merges forward first, while b's own header still describes it, then backwards.
  if (!n->used()) {
    remove_free(n);
    size += n->size();
  }
  if (!b->prev_used()) {
    Block* p = b->prev();
    remove_free(p);
    size += p->size();
    b = p;
  }
  // After a backward merge b is the earlier block, whose kPrevUsed is kept; its predecessor is in
  // use because two free blocks are never neighbours.
  b->size_flags = size | (b->size_flags & kPrevUsed);
  insert_free(b);
}

std::size_t RegionAllocator::usable_size(const std::byte* ptr) {
  // No check: the pointer must come from allocate and be still in use.
  const auto* b = reinterpret_cast<const Block*>(ptr - kHeader);
  return b->size() - kHeader;
}

std::size_t RegionAllocator::region_count() const noexcept { return control_ ? control_->region_count : 0; }

std::size_t RegionAllocator::free_bytes() const noexcept {
  // Cached blocks count as free here even though their neighbours treat them as used.
  return control_ ? control_->free_bytes + control_->quick_bytes : 0;
}

std::size_t RegionAllocator::largest_free_block() noexcept {
  if (control_ == nullptr) return 0;
  // Quick lists are merged first, so blocks they held count and may join into larger ones.
  release_quick_lists();
  if (control_->fl_bitmap == 0) return 0;
  const unsigned fl = msb(control_->fl_bitmap);
  const unsigned sl = msb(control_->sl_bitmap[fl]);
  std::size_t best = 0;
  // Sizes differ within a class, so the whole highest non-empty list is scanned for its largest
  // block.
  for (Block* b = control_->heads[fl][sl]; b; b = b->next_free) best = std::max(best, b->size());
  return best;
}

// Walks every region block by block and then every list, checking flags, mirrored sizes, bitmaps
// and counts against each other; a mismatch throws Panic.
void RegionAllocator::check_consistency() const {
  if (control_ == nullptr) return;
  std::size_t free_seen = 0, free_blocks = 0, cached_seen = 0;
  for (RegionRecord* r = control_->regions; r; r = r->next) {
    auto* start = reinterpret_cast<std::byte*>(r) + sizeof(RegionRecord);
    bool prev_used = true;
    Block* b = Block::at(start);
    while (b->size() != 0) {
      KIVO_ASSERT(b->size() % kAlign == 0 && b->size() >= kMinBlock, "block size broken");
      KIVO_ASSERT(b->prev_used() == prev_used, "previous-in-use flag broken");
      KIVO_ASSERT(prev_used || b->used(), "two free blocks are neighbours");
      KIVO_ASSERT(!b->cached() || b->used(), "a cached block must look used to its neighbours");
      if (b->cached()) cached_seen += b->size();
      if (!b->used()) {
        KIVO_ASSERT(b->next()->prev_size == b->size(), "free block's size not mirrored behind it");
        const Index i = index_of(b->size());
        KIVO_ASSERT((control_->sl_bitmap[i.fl] >> i.sl) & 1u, "free block's class marked empty");
        free_seen += b->size();
        ++free_blocks;
      }
      prev_used = b->used();
      b = b->next();
      // A size that steps past the fence means a header was overwritten.
      KIVO_ASSERT(b->bytes() <= r->end - kHeader, "block runs past its region");
    }
    KIVO_ASSERT(b->bytes() == r->end - kHeader && b->used(), "region fence missing");
    KIVO_ASSERT(b->prev_used() == prev_used, "fence's previous-in-use flag broken");
  }
  std::size_t listed = 0;
  for (unsigned fl = 0; fl < kFlCount; ++fl)
    for (unsigned sl = 0; sl < kSlCount; ++sl)
      for (Block* b = control_->heads[fl][sl]; b; b = b->next_free) {
        KIVO_ASSERT(!b->used(), "a listed block is in use");
        ++listed;
      }
  // Every free block found in the regions must be on exactly one list, and no listed block may be
  // in use.
  KIVO_ASSERT(listed == free_blocks, "free lists and regions disagree");
  std::size_t cached_listed = 0;
  for (std::size_t bin = 0; bin < kQuickBins; ++bin) {
    std::uint32_t n = 0;
    for (Block* b = control_->quick[bin]; b; b = b->next_free, ++n) {
      KIVO_ASSERT(b->cached() && quick_bin(index_of(b->size())) == bin, "quick list holds a wrong block");
      cached_listed += b->size();
    }
    KIVO_ASSERT(n == control_->quick_count[bin], "quick list count broken");
  }
  // The bytes in quick lists, the cached blocks seen in the regions and quick_bytes must all
  // agree.
  KIVO_ASSERT(cached_listed == cached_seen && cached_seen == control_->quick_bytes, "quick list bytes broken");
  KIVO_ASSERT(free_seen == control_->free_bytes, "free byte count broken");
}

}  // namespace kivo::platform
