// KivoLL: the inode-level filesystem engine, shared by reference counting.
//
// This header holds the engine object and its foundations: the inode table and counted handles
// with their release and eviction, the stable numbers of names, the organisation map, the two
// number counters, `synthetic_contents` (the bytes of inodes without a stored object), the
// local-only tree, and the kernel-invalidation callback. The engine's operations (lookup,
// getattr, open, read, write, mkdir, ...) are members too, each defined in its own source file
// of this folder; they add the fields they own to `Parts` and to the class.
//
// Ownership: the path filesystem (and through it the Python object) holds the engine by shared
// reference. InodeRefs, the write buffer and the sweeper reach it only weakly, so dropping the
// last shared reference ends it. The engine owns its tables, the local-only tree and its heap,
// and the conflicts cache handle. Its destructor drops the inode table (and so every backing's
// local-only node and heap buffer) before the local-only heap unmaps.
//
// Locks and calls:
// - Table accesses take one shard lock of that table for one read or update (see
//   inode_table.hpp); `org_map` has a reader-writer lock taken for single reads. No lock of the
//   engine is held across a wait, while a record or backing is destroyed, or while the
//   invalidation callback runs.
// - Releasing a handle is synchronous and may run from any thread, in destructors: it takes the
//   org map's read lock, then one itable shard lock; on eviction, after those are released, it
//   removes the inode's `synthetic_contents` entry and its conflicts-cache entry and drops the
//   record (which may free local-only heap memory).
// - The invalidation callback is called synchronously in the calling task, one message at a
//   time, with no engine lock held.
// Calls: the local-only tree, the conflicts cache, tracing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ephemeral_heap.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/inode_table.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"
#include "platform/sharded_map.hpp"

namespace kivo::platform {
class ByteBuffer;
template <class K, class V, class Codec, class Hash>
class HybridCache;
}  // namespace kivo::platform

namespace kivo::core {
struct ConflictsCodec;
}

namespace kivo::core::ll {

// The engine's conflicts cache (inode number -> conflict text); the same type as the data
// layer's core::ConflictsCache, named here without including the cache.
using EngineConflictsCache =
    platform::HybridCache<std::uint64_t, platform::ByteBuffer, core::ConflictsCodec, std::hash<std::uint64_t>>;

// Inode number -> the bytes of an inode with a Synthetic backing (links the engine made, local
// write buffers).
using SyntheticContents = platform::ShardedMap<InodeNo, std::string>;

template <class T>
using LlResult = platform::Expected<T, LlError>;

class KivoLL : public std::enable_shared_from_this<KivoLL> {
 public:
  // What the engine's construction assembles into the engine. Null parts are absent (tests
  // build engines without a local-only tree or conflicts cache).
  struct Parts {
    std::unique_ptr<EphemeralHeap> ephemeral;
    std::shared_ptr<EngineConflictsCache> conflicts;
    InvalidationCallback invalidate;  // empty: none installed
  };

  static std::shared_ptr<KivoLL> assemble(Parts parts);
  ~KivoLL();
  KivoLL(const KivoLL&) = delete;
  KivoLL& operator=(const KivoLL&) = delete;

  // ---- Numbers. Never reused, never returned.
  // The next inode number (the first is 1, the root).
  InodeNo take_addr() noexcept { return next_addr_.fetch_add(1); }
  // The next file-handle number (the first is 0).
  std::uint64_t take_fh() noexcept { return next_fh_.fetch_add(1); }

  // ---- Handles.
  // A handle on `addr`, counted when the inode is in the table (a missing one is no error).
  InodeRef inode_ref(InodeNo addr);
  // A handle on the root (span "root").
  InodeRef root();
  // A handle on the organisation's inode, or Data(OrgNotFound) for a name the engine lacks.
  LlResult<InodeRef> org_inode_ref(std::string_view org);

  // ---- Queries.
  // False for the root, an organisation and a repository root; true below, and for a number that
  // is not in the table.
  bool is_repo_interior(InodeNo addr) const;
  // The local-only node of a directory inode whose backing is LocalOnly; else null.
  std::shared_ptr<EphemeralNode> ephemeral_dir_node(InodeNo addr) const;
  // Every inode below any of `roots`, breadth first (see InodeTable::collect_below).
  std::vector<CollectedInode> itable_collect(std::span<const InodeNo> roots) const {
    return itable_.collect_below(roots);
  }

  // ---- Names.
  // The number of (parent, name), allocated from the inode counter on first use.
  InodeNo child_addr(InodeNo parent, std::string_view name) {
    return child_addr_map_.get_or_allocate(parent, name, [this] { return take_addr(); });
  }
  void forget_child_addr(InodeNo parent, std::string_view name) { child_addr_map_.remove(parent, name); }
  void move_child_addr(InodeNo old_parent, std::string_view old_name, InodeNo new_parent, std::string_view new_name) {
    child_addr_map_.move(old_parent, old_name, new_parent, new_name);
  }

  // ---- Local-only tree.
  // The local-only directory at the repository-relative `path`, made with every missing parent.
  // Null only when the engine has no local-only tree.
  std::shared_ptr<EphemeralNode> ensure_ephemeral_parents(std::string_view org, std::string_view repo,
                                                          std::optional<std::string_view> path);
  EphemeralHeap* ephemeral() noexcept { return ephemeral_.get(); }

  // ---- Invalidation.
  bool has_invalidation() const noexcept { return static_cast<bool>(invalidate_); }
  // Sends one message to the callback, if one is installed. Call with no lock held.
  void invalidate(KernelInvalidation message) const;

  // ---- Tables.
  InodeTable& itable() noexcept { return itable_; }
  const InodeTable& itable() const noexcept { return itable_; }
  ChildAddrMap& child_addr_map() noexcept { return child_addr_map_; }
  OrgMap& org_map() noexcept { return org_map_; }
  const OrgMap& org_map() const noexcept { return org_map_; }
  SyntheticContents& synthetic_contents() noexcept { return synthetic_contents_; }
  const std::shared_ptr<EngineConflictsCache>& conflicts() const noexcept { return conflicts_; }

 private:
  friend class InodeRef;
  explicit KivoLL(Parts parts);

  // One counted handle of `addr` is gone: takes its count back and evicts the inode when that
  // was the last count of an unprotected inode.
  void release_count(InodeNo addr) noexcept;
  // What goes with an evicted inode besides its record.
  void forget_evicted(InodeNo addr) noexcept;

  // Declared before the tables, so it is destroyed after them (the destructor also orders it).
  std::unique_ptr<EphemeralHeap> ephemeral_;
  std::shared_ptr<EngineConflictsCache> conflicts_;
  InvalidationCallback invalidate_;

  InodeTable itable_;
  ChildAddrMap child_addr_map_;
  OrgMap org_map_;
  SyntheticContents synthetic_contents_;
  std::atomic<InodeNo> next_addr_{1};
  std::atomic<std::uint64_t> next_fh_{0};
};

// A local-only tree failure as an engine fault: a heap I/O error becomes a System fault, a
// wrong-kind call an Internal fault whose message is the tree's own text, located at the caller.
LlError fault_from_error(const EphemeralHeapError& error, std::source_location where = std::source_location::current());

}  // namespace kivo::core::ll
