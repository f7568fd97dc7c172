// TreeIndex: the listing of one stored tree as the engine reads it, with its names indexed;
// TreeIndexCache: the engine's cache of them, keyed by tree id; and the small rules that turn a
// listed entry into an inode's attributes (permission bits from git modes, types from kinds).
//
// Lookup and opendir read a directory's entries through its index, so a warm lookup costs one
// hash probe whatever the directory's size (the data layer's listing is a fresh copy per call).
// The index drops entries whose name could not be a single path component (empty, ".", "..",
// holding "/" or NUL): such a name would make wrong repository-relative paths for flushes and
// ignore decisions. Every reader of stored trees in the engine (lookup, opendir, path rewrites,
// rmdir) goes through the index, so they agree on what a directory holds.
//
// A stored tree never changes, so an index is never invalidated; the cache only bounds memory
// (weighed like the trees cache's listings plus the index's slots). An index is immutable once
// built and shared by `shared_ptr`: thread-safe. The cache is thread-safe (one lock, held for a
// single get or insert; evicted indexes are released after it). Calls nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "core/kivo_data/cache/bundle.hpp"
#include "core/kivo_ll/inode.hpp"
#include "platform/hybrid_cache/memory_tier.hpp"
#include "platform/seeded_hash.hpp"

namespace kivo::core::ll {

// Whether `name` can be one component of a repository-relative path.
bool valid_entry_name(std::string_view name);

// Permission bits of a listed entry from the git mode the service reports: 40000, 100755,
// 160000 give 0755; 120000 gives 0777; any other value 0644. The mode may come as its octal
// digits read as a decimal number (100755) or as its value (0100755): both are understood.
std::uint16_t perm_from_git_mode(std::uint32_t reported_mode);

InodeType itype_of(client::TreeEntryKind kind);

// The attributes of a stored entry listed in directory `parent`, numbered `addr`, shown with
// both timestamps at `stamp`.
InodeAttr stored_entry_attr(const client::RepoTreeEntry& entry, InodeNo parent, InodeNo addr, WallTime stamp,
                            std::uint32_t uid, std::uint32_t gid);

struct TreeIndex {
 public:
  // Called once per dropped entry, with its name.
  using DroppedName = std::function<void(std::string_view name)>;

  // Keeps the valid entries of `listing` in their order and indexes their names.
  static std::shared_ptr<const TreeIndex> build(TreeListing listing, const DroppedName& dropped = {});

  // The kept entries, in the service's order (duplicates of a name included).
  const TreeListing& entries() const noexcept { return entries_; }
  // The first kept entry called exactly `name`, or null.
  const client::RepoTreeEntry* find(std::string_view name) const noexcept;
  // What the index weighs in its cache.
  std::uint64_t weight() const noexcept { return weight_; }

  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

 private:
  TreeIndex() = default;

  static constexpr std::uint32_t kEmptySlot = ~std::uint32_t{0};

  TreeListing entries_;
  // Open addressing, linear probing: each slot holds a position in `entries_` or kEmptySlot.
  // Names come from the service, so the hash is keyed per process.
  std::vector<std::uint32_t> slots_;
  platform::SeededHash hash_;
  std::uint64_t weight_ = 0;
};

class TreeIndexCache {
 public:
  // 128 MiB of weight in one shard, so one large directory's index (about 200 bytes per entry)
  // can be held whole.
  static constexpr std::uint64_t kCapacity = std::uint64_t{128} << 20;

  explicit TreeIndexCache(std::uint64_t capacity = kCapacity);

  std::shared_ptr<const TreeIndex> get(const client::TreeId& tree) const { return tier_.get(tree); }
  void insert(const client::TreeId& tree, std::shared_ptr<const TreeIndex> index);
  std::size_t entries() const { return tier_.entries(); }

 private:
  platform::MemoryTier<client::TreeId, TreeIndex, ObjectIdHash> tier_;
};

}  // namespace kivo::core::ll
