#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// The flush's failure event (field `error`, the display text), recorded in the write buffer's
// span around the call; the error is handed on.
Unexpected<LlError> flush_failed(LlError error) {
  if (tracing::enabled(Level::Debug))
    tracing::event(Level::Debug, kLlTarget, "error", {{"error", to_string(error)}});
  return Unexpected<LlError>(std::move(error));
}

// The content is committed but a later step failed: never sent again, the failure only told.
FlushOutcome committed_late(KivoLL& engine, InodeNo ino, const RepoOrder& order, std::optional<InodeNo> parent,
                            LlError error) {
  tracing::event(Level::Warn, kLlTarget, "flush committed, but the inode's ids were not brought up to date",
                 {{"addr", ino}, {"error", to_string(error)}});
  if (parent) {
    const std::optional<std::string> name = engine.itable().read(ino, [](const Inode& i) { return i.name; });
    if (LlResult<void> owed = owe_path_oids(engine, order, *parent, name); !owed) owe_path_rewrite(engine, order, *parent);
  }
  return FlushOutcome{std::nullopt, std::move(error)};
}

// The service's answer to a modification that its working tree has no file at the path:
// NOT_FOUND. (A missing change or repository is NOT_FOUND too; making the file then fails the
// same way, and the content stays buffered.)
bool service_lacks_path(const DataError& error) {
  const DataError::Sdk* sdk = error.get_if<DataError::Sdk>();
  const client::VcsError* vcs = sdk ? sdk->inner.source.vcs() : nullptr;
  return vcs != nullptr && vcs->code() == client::StatusCode::kNotFound;
}

}  // namespace

Task<LlResult<FlushOutcome>> KivoLL::flush_stored_content(InodeNo ino, std::string content) {
  auto self = shared_from_this();
  // An inode no longer in the table was removed (a dirty buffer keeps its inode counted): stale.
  if (itable_.detached(ino).value_or(true)) co_return flush_failed(LlError::stale(ino));
  LlResult<OrgRepo> where = resolve_org_repo(ino);
  if (!where) co_return flush_failed(std::move(where.error()));
  if (!data_) co_return flush_failed(LlError::fault("engine has no data layer"));
  // A reset moves the epoch: seen under the handle, it means a switch ran since this flush
  // started, and the content belongs to a revision that is gone.
  const std::uint64_t epoch = repo_epochs_.current(where->org, where->repo);
  // An operation the service applied that the tables do not show yet (a move of a directory above
  // the file, say): the path read below may not be the file's any more. Stored once the
  // repository's next turn has settled it (KivoLL::settle_unsettled).
  if (names_.unsettled(where->org, where->repo))
    co_return flush_failed(LlError::unsupported("storing before an applied operation is settled"));

  DataResult<WriteHandle> taken = co_await data_->writeable(where->org, where->repo);
  if (!taken) co_return flush_failed(LlError::data(std::move(taken.error())));
  std::optional<WriteHandle> handle;
  handle.emplace(std::move(*taken));

  // Under the handle no rename, unlink or switch of the repository runs: the path and the
  // detached flag read now hold until the handle goes.
  if (itable_.detached(ino).value_or(true) || repo_epochs_.current(where->org, where->repo) != epoch)
    co_return flush_failed(LlError::stale(ino));
  LlResult<std::string> path = repo_relative_path(ino);
  if (!path) co_return flush_failed(std::move(path.error()));

  DataResult<client::ChangeId> change = co_await handle->ensure_change();
  if (!change) co_return flush_failed(LlError::data(std::move(change.error())));
  const client::CommitId before = handle->current().commit_id;
  DataResult<client::TreeId> root = co_await handle->modify_file(*change, *path, content);
  if (!root && handle->current().commit_id == before && service_lacks_path(root.error())) {
    // The change's working tree has no file at this path: another connection working in this
    // change moved or removed the file (or its directory) since this one last looked. The
    // content was written to this path, so it is made there again, whatever the newest commit
    // still shows (the working tree is what the next commit records).
    const std::uint16_t perm = itable_.read(ino, [](const Inode& i) { return i.attr.perm; }).value_or(0644);
    const std::uint32_t git_mode = (perm & 0111) != 0 ? mutation::modes::kExecGitMode : mutation::modes::kPlainGitMode;
    tracing::event(Level::Info, kLlTarget, "flush: the file is gone at the service; made again at its path",
                   {{"addr", ino}, {"path", *path}});
    root = co_await handle->create_file(*change, *path, std::move(content), git_mode);
  }
  // The proof of the repository's order the owed ids are changed in: this handle.
  const RepoOrder order = NamespaceState::commit_order(*handle, where->org, where->repo);
  if (!root) {
    // A commit made before the failure (reading it back failed) is a stored content all the same.
    if (handle->current().commit_id == before) co_return flush_failed(LlError::data(std::move(root.error())));
    co_return committed_late(*this, ino, order, itable_.attr(ino).value_or(InodeAttr{}).parent,
                             LlError::data(std::move(root.error())));
  }

  data_->note_root_tree(handle->current().commit_id, *root);

  // Still under the handle, so in commit order: the path is marked as changed by this commit.
  // The ids along it, and the file's own, are learned when something needs them (tables/owed_ids.hpp);
  // until then the file's content is the write buffer's, which holds what was just stored.
  struct Place {
    std::optional<InodeNo> parent;
    std::string name;
  };
  std::optional<Place> place = itable_.read(ino, [](const Inode& i) { return Place{i.attr.parent, i.name}; });
  if (!place) co_return committed_late(*this, ino, order, std::nullopt, LlError::fault("itable lookup failed on active inode"));
  if (!place->parent)
    co_return committed_late(*this, ino, order, std::nullopt, LlError::fault("flush: repo-interior file has parent=None"));
  if (LlResult<void> owed = owe_path_oids(*this, order, *place->parent, place->name); !owed)
    co_return committed_late(*this, ino, order, std::nullopt, std::move(owed.error()));
  handle.reset();

  tracing::event(Level::Debug, kLlTarget, "flush committed; path ids owed", {{"addr", ino}});
  co_return FlushOutcome{std::nullopt, std::nullopt};
}

}  // namespace kivo::core::ll
