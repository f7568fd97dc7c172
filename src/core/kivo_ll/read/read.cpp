// KivoLL::open, KivoLL::read and KivoLL::read_full_blob: file handles and content, each read
// served by the one source the inode's backing names.
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/read/read.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

// Counts as buffered only when the engine has a write WAL and that WAL holds an entry for this
// inode; an engine with no WAL never has buffered writes.
bool has_buffered_writes(const KivoLL& engine, InodeNo addr) {
  const std::shared_ptr<WriteWal>& wal = engine.file_wal_ptr();
  return wal && wal->has_entry(addr);
}

// Returns kKept without touching the record when the file has buffered writes, or when `expected`
// is given and differs from the stored size (a compare-and-set). Returns kGone when no record
// exists, and otherwise stores `length` and returns kSet.
ConflictSize set_conflict_size(KivoLL& engine, InodeNo addr, std::optional<std::uint64_t> expected,
                               std::uint64_t length) {
  if (has_buffered_writes(engine, addr)) return ConflictSize::kKept;
  ConflictSize outcome = ConflictSize::kSet;
  const bool present = EngineTables::records(engine).update(addr, [&](Inode& inode) {
    if (expected && inode.attr.size != *expected) {
      outcome = ConflictSize::kKept;
      return;
    }
    inode.attr.size = length;
  });
  // If `update` found no record, the lambda never ran, so `outcome` is still kSet; `present` is
  // what turns that case into kGone.
  return present ? outcome : ConflictSize::kGone;
}

// Runs at most once per org/repo/path, as the data layer reports. It gathers whichever of the two
// rule files the tree index lists and hands that listing to the data layer. A directory with
// neither file still gets probed, with an empty listing.
Task<LlResult<void>> probe_rule_files(KivoLL& engine, const RepoLocation& where, const TreeIndex& index) {
  if (engine.data()->ignore_files_probed(where.org, where.repo, where.path)) co_return LlResult<void>{};
  TreeListing rule_files;
  for (std::string_view rule_file : {std::string_view(".gitignore"), std::string_view(".kivoignore")}) {
    if (const client::RepoTreeEntry* e = index.find(rule_file)) rule_files.push_back(*e);
  }
  DataResult<void> probed = co_await engine.data()->probe_ignore_files(where.org, where.repo, where.path,
                                                                     std::move(rule_files));
  if (!probed) co_return Unexpected(LlError::data(std::move(probed.error())));
  co_return LlResult<void>{};
}

// Both ends are clamped to the content, and the sum `offset + size` is never formed, so a huge
// size cannot overflow. For a 10-byte content, offset 8 and size 5 give start 8 and end 8 + min(5,
// 2) = 10, which is 2 bytes. Offset 12 gives start 10 and end 10, an empty string.
std::string cut_range(std::string_view content, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t start = std::min<std::uint64_t>(offset, content.size());
  const std::uint64_t end = start + std::min<std::uint64_t>(size, content.size() - start);
  return std::string(content.substr(start, end - start));
}

namespace {

// An absent optional and a null buffer both read as an empty string; otherwise the bytes are
// copied out of the view.
std::string bytes_of(const std::optional<SharedBytes>& bytes) {
  if (!bytes || !*bytes) return std::string();
  return std::string((*bytes)->view());
}

// A view of a buffer the local-only tree or the conflicts cache handed out, keeping it alive.
platform::SharedBytes shared_of(const SharedBytes& bytes) {
  if (!bytes) return platform::SharedBytes();
  return platform::SharedBytes(bytes, bytes->view());
}

// An absent optional yields an empty SharedBytes, the same as a null buffer.
platform::SharedBytes shared_of(const std::optional<SharedBytes>& bytes) {
  return bytes ? shared_of(*bytes) : platform::SharedBytes();
}

// The fault a read of this backing ends in before any content is asked for, if any.
std::optional<LlError> unreadable(const InodeBacking& backing, std::string_view directory_fault) {
  // Backings with no oid get no fault here; their content comes from elsewhere.
  const BackingOid* oid = backing.oid();
  if (oid == nullptr) return std::nullopt;
  // A locally held ignored-tracked file is readable whatever its oid says, so this check must come
  // before the tree and conflict checks.
  if (const auto* ignored = backing.get_if<InodeBacking::IgnoredTracked>(); ignored && ignored->local) return std::nullopt;
  if (std::holds_alternative<BackingOid::Tree>(oid->value)) return LlError::fault(directory_fault);
  if (backing.get_if<InodeBacking::IgnoredTracked>() && std::holds_alternative<BackingOid::Conflict>(oid->value))
    return LlError::fault("conflicted file cannot be gitignored");
  return std::nullopt;
}

}  // namespace

// Opening a conflicted file first fixes its recorded size to the length of the rendered conflict
// text, so that later reads of that size see all of it. Truncation happens after that. Each
// successful open takes a fresh handle number.
Task<LlResult<FileHandle>> KivoLL::open(const InodeRef& ino, OpenFlags flags) {
  const InodeNo addr = ino.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "open", {"flags", to_string(flags)}, {"ino", addr});
  std::optional<InodeBacking> backing = itable_.backing(addr);
  if (!backing) co_return fail(span, LlError::stale(addr));  // evicted under the caller

  const auto* tracked = backing->get_if<InodeBacking::Tracked>();
  const auto* sides = tracked ? std::get_if<ConflictSides>(&tracked->oid.value) : nullptr;
  // A file with buffered writes keeps the size its writes gave it.
  if (sides != nullptr && !has_buffered_writes(*this, addr)) {
    LlResult<SharedBytes> text = co_await conflict_text(addr, *sides);
    if (!text) co_return fail(span, std::move(text.error()));
    const std::uint64_t length = (*text)->size();
    // Only the length is needed, so the rendered text is released before the size update.
    text->reset();
    // The kernel's view of the inode is invalidated whenever the size was not kept, which includes
    // kGone.
    if (set_conflict_size(*this, addr, std::nullopt, length) != ConflictSize::kKept)
      invalidate(KernelInvalidation::inode(addr));
  }
  if (flags.contains(OpenFlags::TRUNC)) {
    LlResult<void> truncated = co_await truncate(ino, 0);
    if (!truncated) co_return fail(span, std::move(truncated.error()));
  }
  const std::uint64_t fh = take_fh();
  co_return FileHandle{inode_ref(addr), fh};
}

// Copies the shared bytes out into an owned string.
Task<LlResult<std::string>> KivoLL::read(const FileHandle& handle, std::uint64_t offset, std::uint32_t size) {
  LlResult<platform::SharedBytes> bytes = co_await read_shared(handle, offset, size);
  if (!bytes) co_return Unexpected(std::move(bytes.error()));
  co_return bytes->str();
}

// Each read is served by the first source that applies. In order, these are: a local node, an
// empty result for a LocalOnly with no node, synthetic contents, the tracked file's WAL, rendered
// conflict text, and finally the stored blob through the data layer.
Task<LlResult<platform::SharedBytes>> KivoLL::read_shared(const FileHandle& handle, std::uint64_t offset,
                                                          std::uint32_t size) {
  using platform::SharedBytes;
  const InodeNo addr = handle.inode.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "read", {"offset", offset}, {"size", size}, {"fh", handle.fh});
  std::optional<InodeBacking> backing = itable_.backing(addr);
  if (!backing) co_return fail(span, LlError::stale(addr));  // evicted under the caller
  if (std::optional<LlError> fault = unreadable(*backing, "read called on a directory inode"))
    co_return fail(span, std::move(*fault));
  // Nothing to read (the data layer would take a length of 0 as "to the end").
  if (size == 0) co_return SharedBytes();

  if (const auto* node = backing->local_node(); node != nullptr && *node) co_return shared_of((*node)->read_range(offset, size));
  if (backing->get_if<InodeBacking::LocalOnly>()) co_return SharedBytes();  // a LocalOnly without a node
  if (backing->get_if<InodeBacking::Synthetic>()) {
    std::optional<std::string> range =
        synthetic_contents_.with(addr, [&](const std::string& content) { return cut_range(content, offset, size); });
    co_return range ? SharedBytes(std::move(*range)) : SharedBytes();
  }

  const BackingOid& oid = *backing->oid();
  const bool tracked = backing->get_if<InodeBacking::Tracked>() != nullptr;
  // A stored file's buffered writes, even an emptied buffer, are its content.
  if (tracked) {
    std::optional<std::string> buffered = co_await file_wal().read(addr, offset, size);
    if (buffered) co_return SharedBytes(std::move(*buffered));
  }
  if (const auto* sides = std::get_if<ConflictSides>(&oid.value)) {
    LlResult<core::SharedBytes> text = co_await conflict_text(addr, *sides);
    if (!text) co_return fail(span, std::move(text.error()));
    // The offset is clamped to the text length. For a 100-byte text, offset 150 starts the slice
    // at 100.
    co_return shared_of(*text).slice(std::min<std::uint64_t>(offset, (*text)->size()), size);
  }
  // `std::get` here expects the blob alternative and throws std::bad_variant_access for any other.
  const client::BlobId blob = std::get<BackingOid::Blob>(oid.value).id;
  LlResult<OrgRepo> where = resolve_org_repo(addr);
  if (!where) co_return fail(span, std::move(where.error()));
  if (!data_) co_return fail(span, LlError::fault("engine has no data layer"));
  DataResult<SharedBytes> bytes =
      co_await data_->read_blob_shared(std::move(where->org), std::move(where->repo), blob, offset, size);
  if (!bytes) co_return fail(span, LlError::data(std::move(bytes.error())));
  co_return std::move(*bytes);
}

// Unlike read_shared, this guards against a repository switch or a file removal that happens
// during the read. The epoch is taken before reading and the inode state afterwards.
Task<LlResult<platform::SharedBytes>> KivoLL::read_whole(const FileHandle& handle) {
  using platform::SharedBytes;
  const InodeNo addr = handle.inode.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "read_whole", {"fh", handle.fh});
  // The repository's epoch before anything is read: a switch moves it before it drops buffers
  // and retires inodes, a removal retires the file before it drops its buffer. Either, seen
  // after the read, means what was read may be neither the old content nor the new.
  LlResult<OrgRepo> where = resolve_org_repo(addr);
  if (!where) co_return fail(span, std::move(where.error()));
  const std::uint64_t epoch = repo_epochs_.current(where->org, where->repo);
  struct State {
    InodeBacking backing;
    bool detached;
    std::uint64_t size;
  };
  // Backing, detached flag and size are taken together in one table read, so they describe the
  // same moment.
  std::optional<State> state =
      itable_.read(addr, [](const Inode& i) { return State{i.backing, i.detached, i.attr.size}; });
  // A missing inode and a detached one are both reported as stale.
  if (!state || state->detached) co_return fail(span, LlError::stale(addr));
  const InodeBacking& backing = state->backing;
  if (std::optional<LlError> fault = unreadable(backing, "read called on a directory inode"))
    co_return fail(span, std::move(*fault));

  // One source, read whole in one step.
  SharedBytes content;
  if (const auto* node = backing.local_node(); node != nullptr && *node) {
    content = shared_of((*node)->read_all());
  } else if (backing.get_if<InodeBacking::LocalOnly>() != nullptr) {
    // a LocalOnly without a node: nothing
  } else if (backing.get_if<InodeBacking::Synthetic>() != nullptr) {
    if (std::optional<std::string> bytes = synthetic_contents_.get(addr)) content = SharedBytes(std::move(*bytes));
  } else {
    const BackingOid& oid = *backing.oid();
    std::optional<std::string> buffered;
    // A stored file's buffered writes, even an emptied buffer, are its content.
    if (backing.get_if<InodeBacking::Tracked>() != nullptr) buffered = co_await file_wal().read_all(addr);
    if (buffered) {
      content = SharedBytes(std::move(*buffered));
    } else if (const auto* sides = std::get_if<ConflictSides>(&oid.value)) {
      LlResult<core::SharedBytes> text = co_await conflict_text(addr, *sides);
      if (!text) co_return fail(span, std::move(text.error()));
      content = shared_of(*text);
    } else {
      if (!data_) co_return fail(span, LlError::fault("engine has no data layer"));
      const client::BlobId blob = std::get<BackingOid::Blob>(oid.value).id;
      // An empty file asks no one.
      if (blob != EMPTY_BLOB_OID) {
        // (the size the listing gave: the download takes that much at once)
        DataResult<SharedBytes> bytes =
            co_await data_->read_blob_shared(where->org, where->repo, blob, 0, 0, state->size);
        if (!bytes) co_return fail(span, LlError::data(std::move(bytes.error())));
        content = std::move(*bytes);
      }
    }
  }
  // An inode that vanished counts as detached through `value_or(true)`. A changed epoch means a
  // switch began during the read. Either way the bytes are discarded as stale.
  if (itable_.detached(addr).value_or(true) || repo_epochs_.current(where->org, where->repo) != epoch)
    co_return fail(span, LlError::stale(addr));
  co_return content;
}

// Returns the whole content as an owned string, or an empty optional when there is nothing to
// read. That happens for a local node whose read_all yields nothing, a LocalOnly with no node, and
// a synthetic inode with no stored contents. Buffered WAL writes are not consulted here.
Task<LlResult<std::optional<std::string>>> KivoLL::read_full_blob(InodeNo addr) {
  KIVO_SPAN(span, Level::Debug, kLlTarget, "KivoLL::read_full_blob", {"addr", addr}, {"org", ""}, {"repo", ""});
  using Content = std::optional<std::string>;
  std::optional<InodeBacking> backing = itable_.backing(addr);
  if (!backing) co_return Unexpected(LlError::stale(addr));  // evicted under the caller
  if (std::optional<LlError> fault = unreadable(*backing, "read_full_blob called on a directory inode"))
    co_return Unexpected(std::move(*fault));

  if (const auto* node = backing->local_node(); node != nullptr && *node) {
    std::optional<SharedBytes> all = (*node)->read_all();
    if (!all) co_return Content();
    // `all` is known to be present here; bytes_of still maps a null buffer to an empty string.
    co_return Content(bytes_of(all));
  }
  if (backing->get_if<InodeBacking::LocalOnly>()) co_return Content();
  if (backing->get_if<InodeBacking::Synthetic>()) co_return synthetic_contents_.get(addr);

  const BackingOid& oid = *backing->oid();
  if (const auto* sides = std::get_if<ConflictSides>(&oid.value)) {
    LlResult<SharedBytes> text = co_await conflict_text(addr, *sides);
    if (!text) co_return Unexpected(std::move(text.error()));
    co_return Content(std::string((*text)->view()));
  }
  const client::BlobId blob = std::get<BackingOid::Blob>(oid.value).id;
  LlResult<OrgRepo> where = resolve_org_repo(addr);
  if (!where) co_return Unexpected(std::move(where.error()));
  if (!data_) co_return Unexpected(LlError::fault("engine has no data layer"));
  // Offset 0 and length 0 fetch the whole blob. No size hint is given here, unlike in read_whole.
  DataResult<std::string> bytes = co_await data_->read_blob(std::move(where->org), std::move(where->repo), blob, 0, 0);
  if (!bytes) co_return Unexpected(LlError::data(std::move(bytes.error())));
  co_return Content(std::move(*bytes));
}

}  // namespace kivo::core::ll
