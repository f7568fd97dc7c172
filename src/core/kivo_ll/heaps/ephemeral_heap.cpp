/*
 * Keeps local-only trees of files, links and directories in memory, one per (organisation,
 * repository) pair, with file contents and link targets stored in buffers taken from the tree's
 * own MmapHeap. EphemeralHeap maps each pair to a root directory node made on first use, and walks
 * "/"-separated paths down from that root. Each EphemeralNode holds its own reader-writer lock.
 * Lookups and listings take the parent's lock and then each reported child's lock. Structural
 * changes need a LocalTreeKey. Reads hand back copies, so callers hold no lock once a read
 * returns.
 */
#include "core/kivo_ll/heaps/ephemeral_heap.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/tracing.hpp"

namespace kivo::core {

using platform::Unexpected;
namespace tracing = platform::tracing;

namespace {

// Tracing target for the errors that ensure_dirs logs.
constexpr std::string_view kTarget = "kivo_core::ephemeral_heap";
// Mode given to every directory this file makes (repository roots and directories made by
// ensure_dirs).
constexpr std::uint16_t kDirMode = 0755;
// Mode that stat reports for every link, whatever mode the node was built with.
constexpr std::uint16_t kLinkMode = 0777;

// Shared failure for a call made on a node of the wrong kind.
Unexpected<EphemeralHeapError> wrong_kind() { return Unexpected(EphemeralHeapError::wrong_node_kind()); }

// Copies the bytes into a new shared, read-only buffer, so the caller can keep the result after
// the node's lock is released and the node changes.
SharedBytes copy_of(std::span<const std::byte> bytes) {
  return std::make_shared<const platform::ByteBuffer>(
      platform::ByteBuffer::copy_of({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

// Calls `fn` with each non-empty "/"-separated component of `path`.
template <class F>
void for_each_component(std::string_view path, F&& fn) {
  // Example: "/a//b/" calls fn with "a" and then "b", since empty parts between slashes are
  // skipped. A false return from fn ends the walk early.
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && !fn(part)) return;
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// A Heap error gives back the I/O error's own text; any other alternative gives the fixed
// wrong-kind message.
std::string to_string(const EphemeralHeapError& e) {
  if (const auto* h = std::get_if<EphemeralHeapError::Heap>(&e.value)) return h->error.text;
  return "ephemeral heap: wrong node kind for operation";
}

// Produces "Heap(...)" wrapping the I/O error's debug form, or "WrongNodeKind".
std::string debug_string(const EphemeralHeapError& e) {
  if (const auto* h = std::get_if<EphemeralHeapError::Heap>(&e.value))
    return "Heap(" + platform::debug_string(h->error) + ")";
  return "WrongNodeKind";
}

EphemeralNode::EphemeralNode(Kind kind, std::uint16_t mode, HeapBuf bytes)
    : kind_(kind), mode_(mode), bytes_(std::move(bytes)) {}

EphemeralNode::~EphemeralNode() = default;

// A directory has an empty HeapBuf, because its content is its children map.
NodeRef EphemeralNode::new_dir(std::uint16_t mode) {
  return std::make_shared<EphemeralNode>(Kind::kDirectory, mode, HeapBuf());
}

// Copies the bytes into heap memory first, so an allocation failure returns a Heap error and no
// node is built.
EphemeralResult<NodeRef> EphemeralNode::new_file(MmapHeap& heap, std::span<const std::byte> bytes,
                                                 std::uint16_t mode) {
  auto buf = HeapBuf::from_slice(heap, bytes);
  if (!buf) return Unexpected(EphemeralHeapError::heap(std::move(buf.error())));
  return std::make_shared<EphemeralNode>(Kind::kFile, mode, std::move(*buf));
}

// The link is always created with kLinkMode, and set_mode never changes it.
EphemeralResult<NodeRef> EphemeralNode::new_symlink(MmapHeap& heap, std::span<const std::byte> target) {
  auto buf = HeapBuf::from_slice(heap, target);
  if (!buf) return Unexpected(EphemeralHeapError::heap(std::move(buf.error())));
  return std::make_shared<EphemeralNode>(Kind::kSymlink, kLinkMode, std::move(*buf));
}

// The caller must already hold lock_, shared or exclusive. A file or link reports its byte length
// as its size, while a directory reports how many children it has.
NodeStat EphemeralNode::stat_locked() const {
  switch (kind_) {
    case Kind::kFile: return {ll::InodeType::kFile, mode_, bytes_.size()};
    case Kind::kSymlink: return {ll::InodeType::kSymlink, kLinkMode, bytes_.size()};
    case Kind::kDirectory: break;
  }
  return {ll::InodeType::kDirectory, mode_, children_.size()};
}

NodeStat EphemeralNode::stat() const {
  std::shared_lock lk(lock_);
  return stat_locked();
}

// The kind check needs no lock because kind_ is const. The child's lock is taken while the
// parent's lock is still held, which keeps the parent-before-child lock order.
std::optional<EphemeralEntry> EphemeralNode::lookup_child(std::string_view name) const {
  if (!is_dir()) return std::nullopt;
  std::shared_lock lk(lock_);
  auto it = children_.find(name);
  if (it == children_.end()) return std::nullopt;
  std::shared_lock child_lk(it->second->lock_);
  const NodeStat st = it->second->stat_locked();
  return EphemeralEntry{it->first, it->second, st.size, st.mode, st.itype};
}

// All entries are read under a single hold of the parent's lock, so the listing is one consistent
// snapshot of the directory.
std::vector<EphemeralEntry> EphemeralNode::list_children() const {
  std::vector<EphemeralEntry> out;
  if (!is_dir()) return out;
  std::shared_lock lk(lock_);
  out.reserve(children_.size());
  for (const auto& [name, child] : children_) {
    std::shared_lock child_lk(child->lock_);
    const NodeStat st = child->stat_locked();
    out.push_back(EphemeralEntry{name, child, st.size, st.mode, st.itype});
  }
  return out;
}

// `replaced` is declared before the lock, so it is destroyed after the lock. A displaced child,
// and possibly its whole subtree, is therefore freed with no parent lock held.
EphemeralResult<void> EphemeralNode::insert_child(LocalTreeKey, std::string name, NodeRef child) {
  if (!is_dir()) return wrong_kind();
  NodeRef replaced;  // released once the lock is gone
  std::unique_lock lk(lock_);
  auto [it, inserted] = children_.try_emplace(std::move(name), child);
  if (!inserted) replaced = std::exchange(it->second, std::move(child));
  lk.unlock();
  return {};
}

// The lookup and the insert happen under a single write lock, so two concurrent callers both get
// back whichever node went in first.
EphemeralResult<std::pair<NodeRef, bool>> EphemeralNode::child_or_insert(LocalTreeKey, std::string_view name, NodeRef child) {
  if (!is_dir()) return wrong_kind();
  std::unique_lock lk(lock_);
  if (auto it = children_.find(name); it != children_.end()) return std::pair{it->second, false};
  children_.emplace(std::string(name), child);
  return std::pair{std::move(child), true};
}

// The removed node goes back to the caller, so it is freed outside this lock, and anyone still
// holding it can keep reading it.
NodeRef EphemeralNode::remove_child(LocalTreeKey, std::string_view name) {
  if (!is_dir()) return nullptr;
  std::unique_lock lk(lock_);
  auto it = children_.find(name);
  if (it == children_.end()) return nullptr;
  NodeRef removed = std::move(it->second);
  children_.erase(it);
  return removed;
}

// The guard stops offset + n from wrapping past UINT64_MAX. Space is reserved before anything is
// written, so a failed reserve leaves the content as it was. Reserving max(size, offset + n) means
// a write inside the current content never shrinks it.
EphemeralResult<std::uint64_t> EphemeralNode::write_at(MmapHeap& heap, std::uint64_t offset,
                                                       std::span<const std::byte> bytes) {
  if (kind_ != Kind::kFile) return wrong_kind();
  const std::uint64_t n = bytes.size();
  if (offset > UINT64_MAX - n)
    return Unexpected(EphemeralHeapError::heap(IoError::os(EFBIG, "writing past the largest file offset")));
  std::unique_lock lk(lock_);
  if (auto room = bytes_.reserve(heap, std::max(bytes_.size(), offset + n)); !room)
    return Unexpected(EphemeralHeapError::heap(std::move(room.error())));
  bytes_.write_at(offset, bytes);
  return n;
}

// Shrinking, or keeping the same length, only truncates and needs no heap space. Growing reserves
// the space first and then fills the new tail with zeros.
EphemeralResult<void> EphemeralNode::truncate(MmapHeap& heap, std::uint64_t length) {
  if (kind_ != Kind::kFile) return wrong_kind();
  std::unique_lock lk(lock_);
  if (length <= bytes_.size()) {
    bytes_.truncate(length);
    return {};
  }
  if (auto room = bytes_.reserve(heap, length); !room) return Unexpected(EphemeralHeapError::heap(std::move(room.error())));
  bytes_.extend_zeroed(length);
  return {};
}

// Reserving before truncating matters: if the heap cannot supply the space, the old content is
// still intact.
EphemeralResult<void> EphemeralNode::replace_content(MmapHeap& heap, std::span<const std::byte> bytes) {
  if (kind_ != Kind::kFile) return wrong_kind();
  std::unique_lock lk(lock_);
  if (auto room = bytes_.reserve(heap, bytes.size()); !room) return Unexpected(EphemeralHeapError::heap(std::move(room.error())));
  bytes_.truncate(0);
  bytes_.write_at(0, bytes);
  return {};
}

// Clamps the range without overflowing. Example: with len 10, offset 8 and size 5, start is 8, 5 >
// 2 so end is 10, and two bytes come back. With offset 12, start is 10 and the result is empty.
std::optional<SharedBytes> EphemeralNode::read_range(std::uint64_t offset, std::uint64_t size) const {
  if (kind_ != Kind::kFile) return std::nullopt;
  std::shared_lock lk(lock_);
  const std::uint64_t len = bytes_.size();
  const std::uint64_t start = std::min(offset, len);
  const std::uint64_t end = size > len - start ? len : start + size;
  return copy_of(bytes_.bytes().subspan(start, end - start));
}

std::optional<SharedBytes> EphemeralNode::read_all() const {
  if (kind_ != Kind::kFile) return std::nullopt;
  std::shared_lock lk(lock_);
  return copy_of(bytes_.bytes());
}

// Returns a copy of the target bytes as a string.
std::optional<std::string> EphemeralNode::read_link() const {
  if (kind_ != Kind::kSymlink) return std::nullopt;
  std::shared_lock lk(lock_);
  return std::string(bytes_.view());
}

// Links are skipped without taking the lock, because the kind never changes.
void EphemeralNode::set_mode(std::uint16_t mode) {
  if (kind_ == Kind::kSymlink) return;
  std::unique_lock lk(lock_);
  mode_ = mode;
}

// Private constructor; create() is the way to build an EphemeralHeap.
EphemeralHeap::EphemeralHeap(MmapHeap heap) : heap_(std::move(heap)) {}

EphemeralHeap::~EphemeralHeap() {
  // Every buffer reachable from here goes before the heap unmaps (nodes held elsewhere outlive
  // this and then free nothing).
  std::unordered_map<RepoKey, NodeRef, RepoKeyHash> roots;
  {
    // The roots are swapped out under the lock and freed when `roots` goes out of scope, after the
    // lock is released and before heap_ is destroyed.
    std::unique_lock lk(roots_lock_);
    roots.swap(roots_);
  }
}

// Chunks can grow up to kEphemeralLargestChunk. The constructor is private, so `new` is used here
// rather than make_unique.
EphemeralResult<std::unique_ptr<EphemeralHeap>> EphemeralHeap::create(const std::filesystem::path& dir,
                                                                      std::uint64_t first_chunk) {
  auto heap = MmapHeap::create(dir, first_chunk, MmapHeapOptions{.grow_to = kEphemeralLargestChunk});
  if (!heap) return Unexpected(EphemeralHeapError::heap(std::move(heap.error())));
  return std::unique_ptr<EphemeralHeap>(new EphemeralHeap(std::move(*heap)));
}

// Two-step lookup. The common case only needs a shared lock. If two threads both miss, try_emplace
// lets just one of them insert, and only that one builds the directory, so both return the same
// root.
NodeRef EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  RepoKey key{std::string(org), std::string(repo)};
  {
    std::shared_lock lk(roots_lock_);
    if (auto it = roots_.find(key); it != roots_.end()) return it->second;
  }
  std::unique_lock lk(roots_lock_);
  auto [it, inserted] = roots_.try_emplace(std::move(key), nullptr);
  if (inserted) it->second = EphemeralNode::new_dir(kDirMode);
  return it->second;
}

// Same pattern as insert_child: the dropped root is freed after the roots lock is released.
void EphemeralHeap::remove_repo(LocalTreeKey, std::string_view org, std::string_view repo) {
  NodeRef removed;  // released after the lock
  std::unique_lock lk(roots_lock_);
  auto it = roots_.find(RepoKey{std::string(org), std::string(repo)});
  if (it == roots_.end()) return;
  removed = std::move(it->second);
  roots_.erase(it);
  lk.unlock();
}

// lookup_child returns nothing for a missing name or for a node that is not a directory. Either
// way node becomes null and the walk stops. Example: "a/b", where "a" is a file, gives null.
NodeRef EphemeralHeap::resolve_path(std::string_view org, std::string_view repo, std::optional<std::string_view> path) {
  NodeRef node = repo_root(org, repo);
  if (!path) return node;
  for_each_component(*path, [&](std::string_view name) {
    auto child = node->lookup_child(name);
    node = child ? std::move(child->node) : nullptr;
    return node != nullptr;
  });
  return node;
}

// For each component, an existing entry is reused whatever its kind. Otherwise a new directory is
// offered to child_or_insert, and if another caller won the race, that caller's node is the one
// used.
NodeRef EphemeralHeap::ensure_dirs(LocalTreeKey, std::string_view org, std::string_view repo,
                                   std::optional<std::string_view> path) {
  NodeRef node = repo_root(org, repo);
  if (!path) return node;
  for_each_component(*path, [&](std::string_view name) {
    if (auto child = node->lookup_child(name)) {
      node = std::move(child->node);
      return true;
    }
    NodeRef made = EphemeralNode::new_dir(kDirMode);
    auto placed = node->child_or_insert(LocalTreeKey{}, name, made);
    // This only fails when `node` is not a directory. The walk then carries on from the new
    // directory that could not be attached, so the call still returns a node.
    if (!placed) {
      tracing::event(tracing::Level::Error, kTarget, "failed to add ephemeral parent dir",
                     {{"e", debug_string(placed.error())}});
      node = std::move(made);
    } else {
      node = std::move(placed->first);
    }
    return true;
  });
  return node;
}

}  // namespace kivo::core
