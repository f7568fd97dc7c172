// The local-only tree: what lives only in this process, never on the service.
//
// Paths that the ignore rules keep local and directories made by mkdir live here, one tree of
// EphemeralNodes per (organisation, repository), rooted in a directory node that stands for the
// repository's root. Names, modes and structure live in ordinary memory; file contents and
// link targets live in HeapBufs of the tree's own MmapHeap (chunk files in "heap_chunks").
//
// Ownership: the engine owns the EphemeralHeap. Nodes are shared: the parent directory, an
// inode's backing, an operation in progress each hold one, and a node lives while anyone holds
// it. A node removed from its directory stays readable by its holders. Dropping the heap drops
// the repository roots first and then the MmapHeap; a node still held elsewhere keeps its
// structure, but its content must no longer be read (its HeapBuf frees nothing then).
//
// Locks (all synchronous, short, never held across a wait):
// - `roots` has one reader-writer lock; a root is made under the write lock after a second look.
// - Each node has its own reader-writer lock over its mode and content. Readers (lookups,
//   listings, reads, stat) take it shared, mutators (insert, remove, write, truncate, mode)
//   exclusively. Order: parent before child; a lookup or listing read-locks each child it reports
//   while holding the parent's read lock; a path walk holds at most one parent and one child.
// - A node's kind never changes, so kind checks need no lock.
// - `child_or_insert` (and with it `ensure_dirs`) finds or adds a name in one step under the
//   parent's write lock: two callers making the same directory at once both continue from the
//   one directory that is in the tree, and an existing entry is never replaced by it.
//
// The stored paths hidden because an ignored entry was removed or moved away here are not kept
// here: the engine's namespace state (tables/namespace_state.hpp) holds them.
//
// Calls: MmapHeap/HeapBuf, tracing. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/kivo_ll/heaps/mmap_heap.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/expected.hpp"
#include "platform/seeded_hash.hpp"

namespace kivo::core::ll {
class NamespaceState;
}  // namespace kivo::core::ll

namespace kivo::core {

// A read-only copy of bytes handed to callers.
using SharedBytes = std::shared_ptr<const platform::ByteBuffer>;

// The local-only heap starts with a chunk of 64 MiB and grows by doubling chunks up to 2 GiB:
// a process limited to smaller files (`ulimit -f`) can still start, and one that keeps much
// local content does so in a few large chunks.
inline constexpr std::uint64_t kEphemeralFirstChunk = 64ull << 20;
inline constexpr std::uint64_t kEphemeralLargestChunk = 2ull << 30;
inline constexpr std::string_view kEphemeralChunkDir = "heap_chunks";

struct EphemeralHeapError {
  struct Heap {
    IoError error;
  };
  struct WrongNodeKind {};
  std::variant<Heap, WrongNodeKind> value;

  static EphemeralHeapError heap(IoError e) { return {Heap{std::move(e)}}; }
  static EphemeralHeapError wrong_node_kind() { return {WrongNodeKind{}}; }
  bool is_wrong_node_kind() const { return std::holds_alternative<WrongNodeKind>(value); }
};

// Heap: the I/O error's own text. WrongNodeKind: "ephemeral heap: wrong node kind for operation".
std::string to_string(const EphemeralHeapError& e);
// Heap(<the I/O error's debug form>) or WrongNodeKind.
std::string debug_string(const EphemeralHeapError& e);

template <class T>
using EphemeralResult = platform::Expected<T, EphemeralHeapError>;

class EphemeralNode;
class EphemeralHeap;
using NodeRef = std::shared_ptr<EphemeralNode>;

// What lets its holder change the tree's structure (which node is at which name): the engine's
// namespace state, which orders every such change by its repository's turn, the tree itself, and
// the tree's own tests (LocalTreeKeyForTests, defined by them).
class LocalTreeKey {
  friend class ll::NamespaceState;
  friend class EphemeralHeap;
  friend struct LocalTreeKeyForTests;
  LocalTreeKey() = default;
};

// A node as lookups and listings report it.
struct EphemeralEntry {
  std::string name;
  NodeRef node;
  std::uint64_t size = 0;
  std::uint16_t mode = 0;
  ll::InodeType itype = ll::InodeType::kFile;
};

struct NodeStat {
  ll::InodeType itype;
  std::uint16_t mode;  // 0o777 for a link
  std::uint64_t size;  // content length, target length, or number of children
};

class EphemeralNode {
 public:
  enum class Kind : std::uint16_t { kFile = 0, kSymlink = 1, kDirectory = 2 };

  static NodeRef new_dir(std::uint16_t mode);
  static EphemeralResult<NodeRef> new_file(MmapHeap& heap, std::span<const std::byte> bytes, std::uint16_t mode);
  static EphemeralResult<NodeRef> new_symlink(MmapHeap& heap, std::span<const std::byte> target);

  Kind kind() const noexcept { return kind_; }
  bool is_dir() const noexcept { return kind_ == Kind::kDirectory; }

  // Directories. Reading calls on another kind return nothing; mutating ones fail WrongNodeKind.
  std::optional<EphemeralEntry> lookup_child(std::string_view name) const;
  // Every child, in the map's order (unspecified: callers must not rely on it).
  std::vector<EphemeralEntry> list_children() const;
  // Adds or replaces; the replaced child is released after the lock is dropped.
  EphemeralResult<void> insert_child(LocalTreeKey, std::string name, NodeRef child);
  // The child already called `name` (whatever its kind, never replaced), or `child` inserted
  // under that name; `.second` says whether `child` went in. One step under the write lock.
  EphemeralResult<std::pair<NodeRef, bool>> child_or_insert(LocalTreeKey, std::string_view name, NodeRef child);
  NodeRef remove_child(LocalTreeKey, std::string_view name);

  // Files.
  // Writes at `offset`, zero-filling a gap past the end; returns the count written (all of it).
  // The node is unchanged when the content cannot grow.
  EphemeralResult<std::uint64_t> write_at(MmapHeap& heap, std::uint64_t offset, std::span<const std::byte> bytes);
  EphemeralResult<void> truncate(MmapHeap& heap, std::uint64_t length);
  // Makes `bytes` the whole content in one step under the node's lock (a reader sees the old
  // content or the new); unchanged when the content cannot grow.
  EphemeralResult<void> replace_content(MmapHeap& heap, std::span<const std::byte> bytes);
  // Bytes [min(offset, L), min(offset + size, L)); nothing for a node that is not a file.
  std::optional<SharedBytes> read_range(std::uint64_t offset, std::uint64_t size) const;
  std::optional<SharedBytes> read_all() const;

  // Links: a copy of the target; nothing for a node that is not a link.
  std::optional<std::string> read_link() const;

  // Files and directories; a link is left unchanged without error.
  void set_mode(std::uint16_t mode);
  NodeStat stat() const;

  // A directory made by a caller (mkdir), as against one made on the way to what is placed below
  // it (`EphemeralHeap::ensure_dirs`: the stand-in of a stored directory, which means nothing
  // once it holds nothing and its stored directory is gone). Set once, never cleared.
  void mark_made_here() noexcept { made_here_.store(true, std::memory_order_release); }
  bool made_here() const noexcept { return made_here_.load(std::memory_order_acquire); }

  // Use the factories; public only for make_shared.
  EphemeralNode(Kind kind, std::uint16_t mode, HeapBuf bytes);
  ~EphemeralNode();

 private:
  NodeStat stat_locked() const;

  const Kind kind_;
  mutable std::shared_mutex lock_;
  std::uint16_t mode_;
  std::atomic<bool> made_here_{false};
  HeapBuf bytes_;  // files and links
  std::unordered_map<std::string, NodeRef, platform::SeededHash, std::equal_to<>> children_;  // directories
};

class EphemeralHeap {
 public:
  // An MmapHeap in `dir` (usually ".../heap_chunks") with a first chunk of `first_chunk` bytes.
  static EphemeralResult<std::unique_ptr<EphemeralHeap>> create(const std::filesystem::path& dir,
                                                                std::uint64_t first_chunk);
  ~EphemeralHeap();
  EphemeralHeap(const EphemeralHeap&) = delete;
  EphemeralHeap& operator=(const EphemeralHeap&) = delete;

  MmapHeap& heap() noexcept { return heap_; }

  // The repository's root directory (mode 0o755), made on first use.
  NodeRef repo_root(std::string_view org, std::string_view repo);
  // Drops the repository's tree (its nodes go when their last holder does).
  void remove_repo(LocalTreeKey, std::string_view org, std::string_view repo);

  // The node at a repository-relative path ("/"-separated; empty components skipped; "." and
  // ".." are plain names), or null. No path, or none with a name in it, gives the root.
  NodeRef resolve_path(std::string_view org, std::string_view repo, std::optional<std::string_view> path);
  // The directory at `path`, made with every missing directory on the way (mode 0o755). An
  // existing entry is used whatever its kind; below a node that is not a directory the new one
  // cannot be attached: that is logged ("failed to add ephemeral parent dir") and the walk goes
  // on from the unattached node. Never fails.
  NodeRef ensure_dirs(LocalTreeKey, std::string_view org, std::string_view repo, std::optional<std::string_view> path);

 private:
  explicit EphemeralHeap(MmapHeap heap);

  struct RepoKey {
    std::string org;
    std::string repo;
    friend bool operator==(const RepoKey&, const RepoKey&) = default;
  };
  struct RepoKeyHash {
    platform::SeededHash h;
    std::size_t operator()(const RepoKey& k) const noexcept {
      return static_cast<std::size_t>(h.hash_with(k.repo, h.hash(k.org)));
    }
  };

  MmapHeap heap_;  // declared first: destroyed after every node of `roots_`
  mutable std::shared_mutex roots_lock_;
  std::unordered_map<RepoKey, NodeRef, RepoKeyHash> roots_;
};

}  // namespace kivo::core
