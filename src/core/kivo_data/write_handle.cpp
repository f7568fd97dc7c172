// WriteHandle: the working change, single operations and snapshots, new changes and bookmarks.
//
// Exclusive access is taken only around writes of the revision (and, for a fork or a new
// change, the one service call that makes the change); it is given back on every exit of the
// fork and the snapshot, a cancellation included, so a failed or cancelled mutation never
// leaves readers of the revision waiting.
#include "core/kivo_data/write_handle.hpp"

#include "client/vcs.hpp"
#include "client/wire_ids.hpp"
#include "core/kivo_data/data_internal.hpp"

namespace kivo::core {
namespace {

using platform::tracing::Level;

template <class T>
using Result = WriteHandle::Result<T>;

DataError guard_missing(std::source_location where = std::source_location::current()) {
  return DataError::internal("guard missing", where);
}

// Gives exclusive access back when the scope ends, however it ends, unless told to keep it.
class DowngradeOnExit {
 public:
  explicit DowngradeOnExit(WriteHandle& handle) : handle_(handle) {}
  DowngradeOnExit(const DowngradeOnExit&) = delete;
  DowngradeOnExit& operator=(const DowngradeOnExit&) = delete;
  ~DowngradeOnExit() {
    if (!keep_) handle_.downgrade();
  }
  void keep_exclusive() { keep_ = true; }

 private:
  WriteHandle& handle_;
  bool keep_ = false;
};

// The revision a newly made change stands at: its id and its current commit, the embedded
// commit's id when there is one, else the change's own commit id. `no_id` is the fault text
// for a change without an id.
Result<CurrentRevision> working_revision_of(const vcs::Change& change, const char* no_id) {
  if (!change.has_id()) return platform::Unexpected(DataError::internal(no_id));
  client::CommitId commit;
  if (change.has_current_commit() && change.current_commit().has_oid()) {
    commit = client::from_wire<client::CommitId>(change.current_commit().oid());
  } else if (change.has_current_commit_oid()) {
    commit = client::from_wire<client::CommitId>(change.current_commit_oid());
  } else {
    return platform::Unexpected(DataError::internal("missing field in server response"));
  }
  return CurrentRevision{true, client::from_wire<client::ChangeId>(change.id()), commit};
}

}  // namespace

rt::Task<Result<client::ChangeId>> WriteHandle::ensure_change() {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::ensure_change");
  if (!held()) co_return fail(span, guard_missing());
  // The handle excludes every other writer of the revision, so what it reads here stays true
  // until it changes it itself.
  if (cell_->value.has_working_change) co_return cell_->value.change_id;
  auto forked = co_await fork_working_change();
  if (!forked) co_return fail(span, std::move(forked.error()));
  co_return *forked;
}

rt::Task<Result<client::ChangeId>> WriteHandle::fork_working_change() {
  co_await upgrade();
  DowngradeOnExit downgrade_on_exit(*this);
  const client::CommitId base = cell_->value.commit_id;
  auto made = co_await client_->create_from_commit(base);
  if (!made) {
    co_return platform::Unexpected(
        DataError::sdk(sdk_op::kCreateFromCommit, client::to_hex(base), std::move(made.error())));
  }
  auto working = working_revision_of(*made, "forked change has no id");
  if (!working) co_return platform::Unexpected(std::move(working.error()));
  client_->set_last_op_id(made->last_op_id());
  current_mut() = *working;
  co_return working->change_id;
}

rt::Task<Result<client::TreeId>> WriteHandle::snapshot(client::ChangeId change, std::string message) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::snapshot",
            {"change", client::to_reverse_hex(change)}, {"message", message});
  // Checked before the service call: a commit is never made without the gate held.
  if (!held()) co_return fail(span, DataError::internal("guard missing during snapshot"));
  auto recorded = co_await client_->snapshot(change, std::move(message));
  if (!recorded) {
    co_return fail(span, DataError::sdk(sdk_op::kSnapshot, client::to_reverse_hex(change),
                                        std::move(recorded.error())));
  }
  if (!recorded->has_commit_oid()) {
    co_return fail(span, DataError::internal("snapshot returned no commit OID"));
  }
  const auto commit = client::from_wire<client::CommitId>(recorded->commit_oid());
  {
    co_await upgrade();
    DowngradeOnExit downgrade_on_exit(*this);
    current_mut().commit_id = commit;
  }
  auto read = co_await client_->get_commit(commit);
  if (!read) {
    co_return fail(span, DataError::sdk(sdk_op::kGetCommit, client::to_hex(commit), std::move(read.error())));
  }
  if (!read->has_tree_oid()) co_return fail(span, DataError::internal("commit has no tree OID"));
  co_return client::from_wire<client::TreeId>(read->tree_oid());
}

namespace {

// Whether a call that failed with `error` may still have been applied by the service: its answer
// was lost (the connection broke, the time ran out, the service failed inside) rather than a
// refusal, which the service gives before it applies anything.
bool may_have_applied(const client::VcsError& error) {
  switch (error.code()) {
    case client::StatusCode::kCancelled:
    case client::StatusCode::kUnknown:
    case client::StatusCode::kDeadlineExceeded:
    case client::StatusCode::kAborted:
    case client::StatusCode::kInternal:
    case client::StatusCode::kUnavailable:
    case client::StatusCode::kDataLoss:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WriteHandle::note_failed_apply(const client::VcsError& error, client::ChangeId change, std::string message) {
  if (may_have_applied(error)) unsettled_ = Unsettled{change, std::move(message), true};
}

rt::Task<Result<client::TreeId>> WriteHandle::record(client::ChangeId change, std::string message) {
  const client::CommitId before = cell_->value.commit_id;
  Unsettled left{change, message, true, true};
  Result<client::TreeId> recorded = co_await snapshot(change, std::move(message));
  if (!recorded) {
    // Applied either way; recorded when the revision moved (only reading the commit back failed).
    left.needs_snapshot = cell_->value.commit_id == before;
    unsettled_ = std::move(left);
  }
  co_return recorded;
}

rt::Task<Result<client::TreeId>> WriteHandle::create_file(client::ChangeId change, std::string path,
                                                          std::string content, std::uint32_t git_mode) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::create_file", {"path", path}, {"mode", git_mode});
  if (!held()) co_return fail(span, guard_missing());
  auto applied = co_await client_->create_file(change, path, std::move(content), git_mode);
  if (!applied) {
    note_failed_apply(applied.error(), change, "create " + path);
    co_return fail(span, DataError::sdk(sdk_op::kCreateFile, path, std::move(applied.error())));
  }
  co_return co_await record(change, "create " + path);
}

rt::Task<Result<client::TreeId>> WriteHandle::modify_file(client::ChangeId change, std::string path,
                                                          std::string content) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::modify_file", {"path", path},
            {"content_len", content.size()});
  if (!held()) co_return fail(span, guard_missing());
  auto applied = co_await client_->modify_file(change, path, std::move(content));
  if (!applied) {
    note_failed_apply(applied.error(), change, "write " + path);
    co_return fail(span, DataError::sdk(sdk_op::kModifyFile, path, std::move(applied.error())));
  }
  co_return co_await record(change, "write " + path);
}

rt::Task<Result<client::TreeId>> WriteHandle::modify_files(client::ChangeId change,
                                                           std::vector<std::pair<std::string, std::string>> files,
                                                           std::string message) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::modify_files", {"file_count", files.size()});
  if (!held()) co_return fail(span, guard_missing());
  std::string resource = files.empty() ? std::string() : files.front().first;
  if (files.size() > 1) resource += " and " + std::to_string(files.size() - 1) + " more";
  auto applied = co_await client_->modify_files(change, std::move(files));
  if (!applied) co_return fail(span, DataError::sdk(sdk_op::kModifyFile, resource, std::move(applied.error())));
  co_return co_await snapshot(change, std::move(message));
}

rt::Task<Result<client::TreeId>> WriteHandle::delete_path(client::ChangeId change, std::string path) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::delete_path", {"path", path});
  if (!held()) co_return fail(span, guard_missing());
  auto applied = co_await client_->delete_path(change, path, /*recursive=*/false);
  if (!applied) {
    note_failed_apply(applied.error(), change, "unlink " + path);
    co_return fail(span, DataError::sdk(sdk_op::kDeletePath, path, std::move(applied.error())));
  }
  co_return co_await record(change, "unlink " + path);
}

rt::Task<Result<client::TreeId>> WriteHandle::move_path(client::ChangeId change, std::string from,
                                                        std::string to) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::move_path", {"from", from}, {"to", to});
  if (!held()) co_return fail(span, guard_missing());
  std::string both = from + " -> " + to;
  auto applied = co_await client_->move_path(change, std::move(from), std::move(to));
  if (!applied) {
    note_failed_apply(applied.error(), change, "rename " + both);
    co_return fail(span, DataError::sdk(sdk_op::kMovePath, both, std::move(applied.error())));
  }
  co_return co_await record(change, "rename " + both);
}

rt::Task<Result<client::TreeId>> WriteHandle::set_symlink(client::ChangeId change, std::string path,
                                                          std::string target) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::set_symlink", {"path", path}, {"target", target});
  if (!held()) co_return fail(span, guard_missing());
  auto applied = co_await client_->set_symlink(change, path, std::move(target));
  if (!applied) {
    note_failed_apply(applied.error(), change, "symlink " + path);
    co_return fail(span, DataError::sdk(sdk_op::kSetSymlink, path, std::move(applied.error())));
  }
  co_return co_await record(change, "symlink " + path);
}

rt::Task<Result<client::TreeId>> WriteHandle::set_mode(client::ChangeId change, std::string path,
                                                       std::uint32_t git_mode) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::set_mode", {"path", path}, {"mode", git_mode});
  if (!held()) co_return fail(span, guard_missing());
  auto applied = co_await client_->set_mode(change, path, git_mode);
  if (!applied) {
    note_failed_apply(applied.error(), change, "chmod " + path);
    co_return fail(span, DataError::sdk(sdk_op::kSetMode, path, std::move(applied.error())));
  }
  co_return co_await record(change, "chmod " + path);
}

rt::Task<Result<client::ChangeId>> WriteHandle::new_change(client::Revision rev) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::new_change", {"rev", client::debug_string(rev)});
  if (!held()) co_return fail(span, guard_missing());
  co_await upgrade();
  // Kept on success only (see the header); every failure gives it back.
  DowngradeOnExit downgrade_on_failure(*this);

  auto made = co_await client_->create_from_rev(rev);
  if (!made) {
    co_return fail(span, DataError::sdk(sdk_op::kCreateFromRev, sdk_resource::revision(rev),
                                        std::move(made.error())));
  }
  auto working = working_revision_of(*made, "change has no id");
  if (!working) co_return fail(span, std::move(working.error()));
  client_->set_last_op_id(made->last_op_id());
  current_mut() = *working;
  downgrade_on_failure.keep_exclusive();
  co_return working->change_id;
}

rt::Task<Result<void>> WriteHandle::create_bookmark(std::string name, client::Revision rev) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "WriteHandle::create_bookmark", {"name", name},
            {"rev", client::debug_string(rev)});
  if (!held()) co_return fail(span, guard_missing());
  auto resolved = co_await client_->resolve_rev(rev);
  if (!resolved) {
    co_return fail(span, DataError::sdk(sdk_op::kResolveRev, sdk_resource::revision(rev),
                                        std::move(resolved.error())));
  }
  std::string resource = name;
  auto created = co_await client_->create_bookmark(std::move(name), resolved->commit_id);
  if (!created) {
    co_return fail(span,
                   DataError::sdk(sdk_op::kCreateBookmark, std::move(resource), std::move(created.error())));
  }
  co_return Result<void>{};
}

}  // namespace kivo::core
