#include "core/kivo_ll/mutations/write.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Where the bytes of a write go, by the inode's backing.
struct Road {
  enum Kind { kWriteBuffer, kSynthetic, kLocalNode, kFirstLocalCopy } kind;
  NodeRef node;         // kLocalNode
  client::BlobId blob;  // kFirstLocalCopy
};

// Whether a change of the content goes through the write buffer: a stored file (blob or
// conflict) without a local copy. `road_of` sends exactly these to kWriteBuffer.
bool goes_to_write_buffer(const InodeBacking& backing) {
  const auto* tracked = backing.get_if<InodeBacking::Tracked>();
  return tracked != nullptr && !std::holds_alternative<BackingOid::Tree>(tracked->oid.value);
}

LlResult<Road> road_of(const InodeBacking& backing) {
  if (const auto* t = backing.get_if<InodeBacking::Tracked>()) {
    if (std::holds_alternative<BackingOid::Tree>(t->oid.value)) return Unexpected(LlError::fault("write called on a directory inode"));
    return Road{Road::kWriteBuffer, nullptr, {}};
  }
  if (backing.get_if<InodeBacking::Synthetic>() != nullptr) return Road{Road::kSynthetic, nullptr, {}};
  if (const auto* l = backing.get_if<InodeBacking::LocalOnly>()) {
    if (!l->node) return Unexpected(LlError::fault("local-only inode without a node"));
    return Road{Road::kLocalNode, l->node, {}};
  }
  const auto& ignored = std::get<InodeBacking::IgnoredTracked>(backing.value);
  if (ignored.local) return Road{Road::kLocalNode, ignored.local, {}};
  if (std::holds_alternative<BackingOid::Tree>(ignored.oid.value))
    return Unexpected(LlError::fault("write called on a directory inode"));
  if (std::holds_alternative<BackingOid::Conflict>(ignored.oid.value))
    return Unexpected(LlError::fault("conflicted file cannot be gitignored"));
  return Road{Road::kFirstLocalCopy, nullptr, std::get<BackingOid::Blob>(ignored.oid.value).id};
}

// Sets the inode's modification time and size after a write, and keeps the time for the records
// made of it later (KivoLL::note_modified); false when a switch or a removal detached it
// meanwhile. A record that left the table is no failure.
bool record_write(KivoLL& engine, InodeNo ino, WallTime now, std::uint64_t size, bool grow_only) {
  bool detached = false;
  EngineTables::records(engine).update(ino, [&](Inode& i) {
    if (i.detached) {
      detached = true;
      return;
    }
    i.attr.mtime = now;
    i.attr.size = grow_only ? std::max(i.attr.size, size) : size;
  });
  if (!detached) engine.note_modified(ino, now);
  return !detached;
}

// A write into a local node: at `offset`, or (`whole`) replacing its content in one step.
LlResult<std::uint64_t> put_local(MmapHeap& heap, EphemeralNode& node, std::uint64_t offset, std::string_view data,
                                  bool whole) {
  if (whole) {
    EphemeralResult<void> replaced = node.replace_content(heap, as_bytes(data));
    if (!replaced) return Unexpected(fault_from_error(replaced.error()));
    return data.size();
  }
  EphemeralResult<std::uint64_t> count = node.write_at(heap, offset, as_bytes(data));
  if (!count) return Unexpected(fault_from_error(count.error()));
  return *count;
}

}  // namespace

Task<LlResult<LocalCopy>> prepare_local_copy(KivoLL& engine, InodeNo ino, client::BlobId blob) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(ino);
  if (!where) co_return Unexpected(std::move(where.error()));
  LocalCopy copy{nullptr, false, std::move(where->org), std::move(where->repo), std::move(where->path)};
  EphemeralHeap* local = engine.ephemeral();
  if (local == nullptr) co_return Unexpected(LlError::fault("engine has no local-only tree"));
  if (NodeRef there = local->resolve_path(copy.org, copy.repo, std::string_view(copy.path));
      there && there->kind() == EphemeralNode::Kind::kFile) {
    copy.node = std::move(there);
    copy.placed = true;
    co_return copy;
  }
  DataResult<std::string> content = co_await engine.data()->read_blob(copy.org, copy.repo, blob, 0, 0);
  if (!content) co_return Unexpected(LlError::data(std::move(content.error())));
  const std::uint16_t perm = engine.itable().read(ino, [](const Inode& i) { return i.attr.perm; }).value_or(0644);
  EphemeralResult<NodeRef> made = EphemeralNode::new_file(local->heap(), as_bytes(*content), perm);
  if (!made) co_return Unexpected(fault_from_error(made.error()));
  copy.node = std::move(*made);
  co_return copy;
}

void place_local_copy(KivoLL& engine, InodeNo ino, const LocalCopy& copy, const LockGuard& file_lock) {
  if (copy.placed) return;
  // The path the file has now: a move of it or of a directory above it while its stored content
  // was read has changed it, and the copy belongs where the file went.
  LlResult<RepoLocation> where = engine.resolve_repo_location(ino);
  if (!where) return;  // gone from the table: the copy lives on its inode only
  const std::string& path = where->path;
  const std::size_t slash = path.rfind('/');
  const std::optional<std::string_view> parent =
      slash == std::string::npos ? std::nullopt : std::optional(std::string_view(path).substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const RepoOrder order = NamespaceState::first_local_copy(file_lock, where->org, where->repo);
  NamespaceState& names = EngineTables::names(engine);
  NodeRef dir = names.local_dirs(order, parent);
  if (!dir || !dir->is_dir()) return;
  std::optional<EphemeralEntry> there = dir->lookup_child(name);
  if (there && (there->node == copy.node || there->node->is_dir())) return;
  platform::discard(names.put_local(order, *dir, name, copy.node), "inserting into a directory node cannot fail");
}

Task<LlResult<std::uint32_t>> KivoLL::write(InodeNo ino, std::uint64_t offset, std::string_view data) {
  tracing::Span span(Level::Debug, kLlTarget, "write",
                     {{"offset", offset}, {"ino", ino}, {"len", static_cast<std::uint64_t>(data.size())}});
  co_return co_await put_bytes(span, ino, offset, data, false);
}

Task<LlResult<void>> KivoLL::replace_content(InodeNo ino, std::string_view data) {
  tracing::Span span(Level::Debug, kLlTarget, "replace_content",
                     {{"ino", ino}, {"len", static_cast<std::uint64_t>(data.size())}});
  LlResult<std::uint32_t> put = co_await put_bytes(span, ino, 0, data, true);
  if (!put) co_return Unexpected(std::move(put.error()));
  co_return LlResult<void>{};
}

Task<LlResult<KivoLL::ContentHold>> KivoLL::hold_content(InodeNo ino) {
  LockGuard gate;
  LockGuard locked;
  for (;;) {
    if (itable_.detached(ino).value_or(false)) co_return Unexpected(LlError::stale(ino));
    std::optional<InodeBacking> backing = itable_.backing(ino);
    // Evicted under the caller (its handle counted nothing): retired, as far as it can tell.
    if (!backing) co_return Unexpected(LlError::stale(ino));
    if (goes_to_write_buffer(*backing) && !gate) {
      if (data_ && data_->access_mode() == client::AccessMode::kReadOnly)
        co_return Unexpected(LlError::data(DataError::read_only()));
      LlResult<OrgRepo> where = resolve_org_repo(ino);
      if (!where) co_return Unexpected(std::move(where.error()));
      backing.reset();
      locked.unlock();  // the gate comes before the inode's lock
      gate = co_await repo_gates_.enter_write(std::move(where->org), std::move(where->repo));
      continue;
    }
    if (!locked) {
      backing.reset();
      locked = co_await inode_locks_.lock(ino);
      continue;
    }
    co_return ContentHold{std::move(gate), std::move(locked), std::move(*backing)};
  }
}

Task<LlResult<std::uint32_t>> KivoLL::put_bytes(const tracing::Span& span, InodeNo ino, std::uint64_t offset,
                                                std::string_view data, bool whole) {
  auto self = shared_from_this();
  const WallTime now = clock_->now_wall();

  // The road is chosen from the backing as it is under the locks, held to the end.
  LlResult<ContentHold> hold = co_await hold_content(ino);
  if (!hold) co_return fail(span, std::move(hold.error()));
  LlResult<Road> chosen = road_of(hold->backing);
  if (!chosen) co_return fail(span, std::move(chosen.error()));
  const Road road = std::move(*chosen);

  switch (road.kind) {
    case Road::kWriteBuffer: {
      // The size and time are recorded in the step that changes the buffered content (under its
      // entry's lock): a reader never sees the one without the other, and nothing a cancellation
      // of this task can stop comes between. An inode retired while the stored content was
      // loaded has its buffer dropped in that step: it could never be stored.
      bool kept = true;
      WriteWal::Applied applied = [&](std::uint64_t length) {
        kept = record_write(*this, ino, now, length, false);
        return kept;
      };
      // (Two statements: GCC 12 miscompiles a co_await in each arm of a conditional.)
      WalResult<void> written;
      if (whole) {
        written = co_await file_wal().replace(ino, data, std::move(applied));
      } else {
        written = co_await file_wal().write(ino, offset, data, std::move(applied));
      }
      if (!written) co_return fail(span, to_ll_error(std::move(written.error())));
      if (conflicts_) conflicts_->remove(ino);
      if (!kept) co_return fail(span, LlError::stale(ino));
      co_return static_cast<std::uint32_t>(data.size());
    }

    case Road::kSynthetic: {
      if (itable_.read(ino, [](const Inode& i) { return i.attr.itype; }) == InodeType::kDirectory)
        co_return fail(span, LlError::fault("write called on a directory inode"));
      const bool had = synthetic_contents_.contains(ino);
      if (!had) {
        tracing::event(Level::Trace, kLlTarget, "write: no existing blob content, starting from empty", {{"addr", ino}},
                       span.id());
      }
      if (data.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        tracing::event(Level::Debug, kLlTarget, "write offset + length overflow",
                       {{"offset", offset}, {"data_len", static_cast<std::uint64_t>(data.size())}}, span.id());
        co_return fail(span, LlError::invalid_argument("write offset overflow"));
      }
      const std::uint64_t end = offset + data.size();
      auto apply = [&](std::string& bytes) {
        if (whole) {
          bytes.assign(data);
          return;
        }
        if (bytes.size() < end) bytes.resize(end, '\0');
        if (!data.empty()) std::memcpy(bytes.data() + offset, data.data(), data.size());
      };
      bool extended = false;
      try {
        extended = synthetic_contents_.with(ino, apply);
        if (!extended) {
          std::string bytes;
          apply(bytes);
          std::optional<std::string> replaced = synthetic_contents_.insert(ino, std::move(bytes));
        }
      } catch (const std::length_error&) {
        co_return fail(span, LlError::system("no memory for a local write buffer of " + std::to_string(end) + " bytes"));
      } catch (const std::bad_alloc&) {
        co_return fail(span, LlError::system("no memory for a local write buffer of " + std::to_string(end) + " bytes"));
      }
      tracing::event(Level::Debug, kLlTarget, extended ? "extended local write buffer" : "created local write buffer",
                     {{"addr", ino}, {"new_size", end}}, span.id());
      if (!record_write(*this, ino, now, end, !whole)) co_return fail(span, LlError::stale(ino));
      co_return static_cast<std::uint32_t>(data.size());
    }

    case Road::kLocalNode: {
      if (!ephemeral_) co_return fail(span, LlError::fault("engine has no local-only tree"));
      LlResult<std::uint64_t> count = put_local(ephemeral_->heap(), *road.node, offset, data, whole);
      if (!count) co_return fail(span, std::move(count.error()));
      if (!record_write(*this, ino, now, road.node->stat().size, false)) co_return fail(span, LlError::stale(ino));
      co_return static_cast<std::uint32_t>(*count);
    }

    case Road::kFirstLocalCopy: {
      LlResult<LocalCopy> copy = co_await prepare_local_copy(*this, ino, road.blob);
      if (!copy) co_return fail(span, std::move(copy.error()));
      // Removed while the stored content was read: the path may be another file's by now.
      if (itable_.detached(ino).value_or(false)) co_return fail(span, LlError::stale(ino));
      LlResult<std::uint64_t> count = put_local(ephemeral_->heap(), *copy->node, offset, data, whole);
      if (!count) co_return fail(span, std::move(count.error()));  // a new copy is dropped here
      place_local_copy(*this, ino, *copy, hold->inode);
      InodeBacking backing = InodeBacking::ignored_tracked(BackingOid{BackingOid::Blob{road.blob}}, copy->node);
      const std::uint64_t size = copy->node->stat().size;
      bool detached = false;
      itable_.update(ino, [&](Inode& i) {
        if (i.detached) {
          detached = true;
          return;
        }
        std::swap(i.backing, backing);  // the old backing leaves with `backing`, outside the lock
        i.attr.size = size;
        i.attr.mtime = now;
      });
      if (detached) co_return fail(span, LlError::stale(ino));
      note_modified(ino, now);
      co_return static_cast<std::uint32_t>(*count);
    }
  }
  co_return fail(span, LlError::fault("write road not handled"));
}

}  // namespace kivo::core::ll
