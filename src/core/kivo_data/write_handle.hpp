// WriteHandle: the one gate through which a change to a repository on the service passes.
//
// `KivoData::writeable` hands it out holding the upgradable side of the repository's
// current-revision lock: at most one handle per repository exists at a time, plain readers of
// the revision go on meanwhile, and a change switch (which takes the exclusive side) waits.
// The holder reads the revision through the handle (`current()`); to rewrite it, it upgrades
// (waiting only for the plain readers present now) and may downgrade again. Dropping the
// handle releases the lock. While upgraded, the holder must not take the read side of the
// same lock by any path (`RevisionCell::read`, `KivoData::resolve_root_tree` without the
// handle): that read would wait for the handle itself. docs/data_layer.md, "Lock order",
// states the rule.
//
// Every change a mutation makes goes through one handle in one shape: `ensure_change` gives the
// working change (forking one from the current commit the first time the repository is
// written), exactly one single-operation method applies one operation to it and snapshots it
// into a new commit, then the caller drops the handle. `new_change` and `create_bookmark` are
// the two change-level operations that also need the gate. The bodies live in
// write_handle.cpp; docs/data_layer.md states which of them take exclusive access and when.
//
// Owned by the task doing one mutation; not shared between tasks. Holds shared references to
// the repository's client and revision cell, so it stays valid whatever happens to the data
// layer meanwhile. Calls the lock and the repository's service client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "core/kivo_data/error.hpp"
#include "core/kivo_data/types.hpp"
#include "platform/expected.hpp"
#include "platform/panic.hpp"

namespace kivo::core {

class WriteHandle {
 public:
  WriteHandle() = default;  // holds nothing
  WriteHandle(std::shared_ptr<client::VcsClient> client, std::shared_ptr<RevisionCell> cell,
              rt::UpgradableGuard guard)
      : client_(std::move(client)), cell_(std::move(cell)), guard_(std::move(guard)) {}
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) = delete;  // would free an old cell before its guard

  const std::shared_ptr<client::VcsClient>& client() const { return client_; }
  // The current revision; valid while the handle is held.
  const CurrentRevision& current() const {
    check_held();
    return cell_->value;
  }
  // Exclusive access, for rewriting the revision. Throws asio::system_error when cancelled (the
  // handle stays upgradable).
  rt::Task<void> upgrade() {
    check_held();
    if (!guard_.upgraded()) co_await guard_.upgrade();
  }
  // The revision for rewriting; only after upgrade().
  CurrentRevision& current_mut() {
    check_held();
    if (!guard_.upgraded()) throw platform::Panic("revision rewritten without exclusive access");
    return cell_->value;
  }
  // Back to upgradable: plain readers are admitted again.
  void downgrade() {
    if (guard_ && guard_.upgraded()) guard_.downgrade();
  }
  bool upgraded() const { return guard_ && guard_.upgraded(); }
  bool held() const { return static_cast<bool>(guard_); }
  // Whether this handle guards `cell` (the revision of the repository it was taken for).
  bool guards(const RevisionCell& cell) const { return cell_.get() == &cell; }

  // ---- the mutation protocol ----
  // No method here releases the handle: after a failure the caller drops it (its operation ends
  // with the error). Every method returns with the handle upgradable, not exclusive, except a
  // successful `new_change`. A handle that holds nothing (moved from) fails with the internal
  // fault "guard missing" before any service call.
  template <class T>
  using Result = platform::Expected<T, DataError>;

  // The change writes go into. When the revision names an editable working change, that change,
  // with no service call. Otherwise, under exclusive access (readers of the revision wait for
  // one service call): a new change whose parent is the current commit becomes the editable
  // working change, and the client's op-id cell takes the new change's last op id. On failure
  // neither the revision nor the op-id cell has changed.
  rt::Task<Result<client::ChangeId>> ensure_change();

  // Records `change` as a new commit with `message`, makes that commit the revision's (briefly
  // exclusive, no service call meanwhile), and returns the new commit's root tree; the commit
  // itself is then `current().commit_id`. A failure after the commit was made (reading it back)
  // leaves the revision at the new commit: comparing `current().commit_id` with its value before
  // the call tells a caller whether its operation was recorded.
  rt::Task<Result<client::TreeId>> snapshot(client::ChangeId change, std::string message);

  // One operation on `change`, then `snapshot` with the message "create ", "write ", "unlink ",
  // "rename ", "symlink " or "chmod " followed by the path ("from -> to" for a rename). Paths are
  // repository-relative ("dir/name", no leading "/"). A failed operation is reported with its
  // path and makes no snapshot. `git_mode` is 0o100644 or 0o100755.
  rt::Task<Result<client::TreeId>> create_file(client::ChangeId change, std::string path, std::string content,
                                               std::uint32_t git_mode);
  rt::Task<Result<client::TreeId>> modify_file(client::ChangeId change, std::string path,
                                               std::string content);
  // Several files' contents in one operation request (one modify-file operation per file, which
  // the service applies all or none), then one `snapshot` with `message`. A refused request is
  // reported with the first path and how many others it carried, and makes no snapshot.
  rt::Task<Result<client::TreeId>> modify_files(client::ChangeId change,
                                                std::vector<std::pair<std::string, std::string>> files,
                                                std::string message);
  // Never recursive: a directory that still has entries is the service's to refuse.
  rt::Task<Result<client::TreeId>> delete_path(client::ChangeId change, std::string path);
  rt::Task<Result<client::TreeId>> move_path(client::ChangeId change, std::string from, std::string to);
  rt::Task<Result<client::TreeId>> set_symlink(client::ChangeId change, std::string path, std::string target);
  rt::Task<Result<client::TreeId>> set_mode(client::ChangeId change, std::string path,
                                            std::uint32_t git_mode);

  // A new change on top of what `rev` names becomes the editable working change, and the op-id
  // cell takes its last op id. Holds exclusive access through the service call and, on success,
  // keeps it: the caller brings its own state in line with the new revision before dropping the
  // handle, so no reader sees the new revision with the old state. On failure nothing changed.
  rt::Task<Result<client::ChangeId>> new_change(client::Revision rev);

  // Points the bookmark `name` at the commit `rev` names now. Touches neither the revision nor
  // the op-id cell; the handle only orders the call among the repository's mutations.
  rt::Task<Result<void>> create_bookmark(std::string name, client::Revision rev);

  // What a failed single-operation method may have left at the service that the revision does
  // not show: the operation applied to the change's working tree with no commit of it yet (its
  // answer lost on every retry, or the snapshot after it refused), or a commit made whose tree
  // could not be read back. Nothing when the operation was refused before the service applied
  // anything, or when nothing failed. The caller settles it later: a snapshot of `change` with
  // `message` records what the working tree holds (when `needs_snapshot`), and the current
  // commit's tree then tells what the operation did. `applied`: the service answered the
  // operation itself, so it holds it for certain (only its recording failed); else it may not.
  struct Unsettled {
    client::ChangeId change;
    std::string message;
    bool needs_snapshot = true;
    bool applied = false;
  };
  const std::optional<Unsettled>& unsettled() const noexcept { return unsettled_; }

 private:
  void check_held() const {
    if (!guard_) throw platform::Panic("write handle used after release");
  }
  // The fork of `ensure_change`, under exclusive access.
  rt::Task<Result<client::ChangeId>> fork_working_change();
  // One applied operation's snapshot, noting in `unsettled_` what a failure leaves.
  rt::Task<Result<client::TreeId>> record(client::ChangeId change, std::string message);
  // Notes what a failed operation may have left applied (see `Unsettled`).
  void note_failed_apply(const client::VcsError& error, client::ChangeId change, std::string message);

  std::shared_ptr<client::VcsClient> client_;
  std::shared_ptr<RevisionCell> cell_;  // declared before the guard: the lock outlives the guard
  rt::UpgradableGuard guard_;
  std::optional<Unsettled> unsettled_;
};

}  // namespace kivo::core
