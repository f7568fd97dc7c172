// The records behind inode numbers and the values that cross the engine's interface.
//
// `Inode` is one record of the inode table: attributes, name within the parent, where the content
// comes from (`InodeBacking`), the count of live counted handles, and the detached flag a
// revision switch sets on stale inodes that are still held. `InodeAttr` is what getattr returns
// and every listing entry carries; `FsEntry` is one listing entry; `KernelInvalidation` is what
// the engine tells its invalidation callback.
//
// Plain values, copied freely (copying a backing takes a further reference to a local-only node
// and copies conflict id lists). Destroying a backing may drop the last reference to a node and
// with it a HeapBuf (which takes the local-only heap's allocator mutex): never destroy one while
// holding an inode-table shard lock. Calls nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/types.hpp"
#include "core/kivo_ll/ll_error.hpp"

namespace kivo::core {
class EphemeralNode;
}

namespace kivo::core::ll {

using InodeNo = std::uint64_t;

// The root directory's inode number.
inline constexpr InodeNo kRootIno = 1;

// Wall-clock instants (seconds and nanoseconds since the Unix epoch).
using WallTime = std::chrono::system_clock::time_point;

struct InodeAttr {
  std::optional<InodeNo> parent;  // absent only for the root
  WallTime crtime;                // set when the record is made, never changed
  WallTime mtime;
  InodeNo addr = 0;
  std::uint64_t size = 0;  // bytes; 0 for directories
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;  // permission bits only
  InodeType itype = InodeType::kFile;
  friend bool operator==(const InodeAttr&, const InodeAttr&) = default;
};

// The object id of a tracked entry: a tree id, a blob id or the sides of a conflict.
using BackingOid = client::BackingOid;

struct InodeBacking {
  // A stored entry whose path the ignore rules keep local; once written locally, `local` holds
  // the local copy, which then replaces the stored content for reads.
  struct IgnoredTracked {
    BackingOid oid;
    std::shared_ptr<EphemeralNode> local;
  };
  // A stored entry, or a repository root (a tree id).
  struct Tracked {
    BackingOid oid;
  };
  // No object of its own: the root, organisations, local directories outside the ignore rules,
  // links the engine made. Its bytes, if any, are in the engine's `synthetic_contents`.
  struct Synthetic {};
  // Exists only in the local-only tree.
  struct LocalOnly {
    std::shared_ptr<EphemeralNode> node;
  };
  std::variant<IgnoredTracked, Tracked, Synthetic, LocalOnly> value;

  static InodeBacking tracked(BackingOid oid) { return {Tracked{std::move(oid)}}; }
  static InodeBacking tracked_tree(client::TreeId id) { return tracked(BackingOid{BackingOid::Tree{id}}); }
  static InodeBacking tracked_blob(client::BlobId id) { return tracked(BackingOid{BackingOid::Blob{id}}); }
  static InodeBacking ignored_tracked(BackingOid oid, std::shared_ptr<EphemeralNode> local = nullptr) {
    return {IgnoredTracked{std::move(oid), std::move(local)}};
  }
  static InodeBacking synthetic() { return {Synthetic{}}; }
  static InodeBacking local_only(std::shared_ptr<EphemeralNode> node) { return {LocalOnly{std::move(node)}}; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  // The stored object id, for Tracked and IgnoredTracked.
  const BackingOid* oid() const;
  // The local-only node: LocalOnly's node, or IgnoredTracked's local copy (possibly null).
  const std::shared_ptr<EphemeralNode>* local_node() const;
};

struct Inode {
  InodeAttr attr;
  std::string name;  // empty for the root; the organisation's name for an organisation
  InodeBacking backing;
  std::uint64_t refcount = 0;  // live counted InodeRefs
  bool detached = false;
};

struct FsEntry {
  std::string name;
  InodeAttr attr;
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

struct KernelInvalidation {
  struct InvalidateInode {
    InodeNo ino;
    friend bool operator==(const InvalidateInode&, const InvalidateInode&) = default;
  };
  // The directory entry `name` of `parent`.
  struct InvalidateEntry {
    std::string name;
    InodeNo parent;
    friend bool operator==(const InvalidateEntry&, const InvalidateEntry&) = default;
  };
  std::variant<InvalidateInode, InvalidateEntry> value;
  friend bool operator==(const KernelInvalidation&, const KernelInvalidation&) = default;

  static KernelInvalidation inode(InodeNo ino) { return {InvalidateInode{ino}}; }
  static KernelInvalidation entry(InodeNo parent, std::string name) {
    return {InvalidateEntry{std::move(name), parent}};
  }
};

// Called synchronously from the operation's own task, one message at a time, from any worker
// thread. It must not wait on the engine.
using InvalidationCallback = std::function<void(KernelInvalidation)>;

}  // namespace kivo::core::ll
