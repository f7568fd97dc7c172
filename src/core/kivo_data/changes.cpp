// KivoData: the change switch and the change and bookmark listings.
#include "client/vcs.hpp"
#include "client/wire_ids.hpp"
#include "core/kivo_data/data_internal.hpp"
#include "core/kivo_data/kivo_data.hpp"

namespace kivo::core {

using platform::Unexpected;
using platform::tracing::Level;

// Switches in one step; lock_for_switch with switch_to serves callers who must act between taking
// the lock and letting readers back.
rt::Task<DataResult<client::ChangeId>> KivoData::edit_change(std::string org, std::string repo,
                                                             client::Revision rev) {
  KIVO_SPAN(span, Level::Info, kDataTarget, "KivoData::edit_change", {"org", org}, {"repo", repo},
            {"rev", client::debug_string(rev)});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));

  // Held across both calls: readers and write handles of this repository wait for the switch.
  rt::WriteGuard exclusive = co_await state->current->lock.write();
  // The write guard is released only when this coroutine returns, after the switch result is
  // known.
  co_return co_await switch_exclusive(span, *state, org, repo, rev);
}

rt::Task<DataResult<WriteHandle>> KivoData::lock_for_switch(std::string org, std::string repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::lock_for_switch", {"org", org}, {"repo", repo});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  // Only an upgradable read is taken; the handle takes the client, the current-revision holder and
  // the guard, so later calls can check which repository it guards.
  rt::UpgradableGuard guard = co_await state->current->lock.upgradable_read();
  co_return WriteHandle(std::move(state->client), std::move(state->current), std::move(guard));
}

rt::Task<DataResult<client::ChangeId>> KivoData::switch_to(WriteHandle& held, std::string org, std::string repo,
                                                           client::Revision rev) {
  KIVO_SPAN(span, Level::Info, kDataTarget, "KivoData::edit_change", {"org", org}, {"repo", repo},
            {"rev", client::debug_string(rev)});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  // Both checks come before the upgrade, so a released handle or one from another repository is an
  // internal error and no lock level changes.
  if (!held.held()) co_return fail(span, DataError::internal("guard missing"));
  if (!held.guards(*state->current)) co_return fail(span, DataError::internal("write handle of another repository"));

  // Upgraded to exclusive before switch_exclusive writes the current revision.
  co_await held.upgrade();
  auto switched = co_await switch_exclusive(span, *state, org, repo, rev);
  // Readers come back only once the caller is done with a successful switch.
  if (!switched) held.downgrade();
  co_return switched;
}

rt::Task<DataResult<client::ChangeId>> KivoData::switch_exclusive(const platform::tracing::Span& span,
                                                                  const RepoState& state, const std::string& org,
                                                                  const std::string& repo,
                                                                  const client::Revision& rev) {
  // Callers hold the repository lock for write. Both lookups run before anything changes, so a
  // failed resolve or fetch leaves the previous revision, conflicts and last op id in place.
  auto resolved = co_await state.client->resolve_rev(rev);
  if (!resolved) {
    co_return fail(span, DataError::sdk(sdk_op::kResolveRev, sdk_resource::revision_in(rev, org, repo),
                                        std::move(resolved.error())));
  }
  auto change = co_await state.client->get_change(resolved->change_id);
  if (!change) {
    co_return fail(span, DataError::sdk(sdk_op::kGetChange, sdk_resource::change_in(resolved->change_id, org, repo),
                                        std::move(change.error())));
  }

  store_conflicts(org, repo, conflict_map_of(change->conflicts));
  state.client->set_last_op_id(change->change.last_op_id());
  // The new revision is writable only in read-write access mode.
  state.current->value = CurrentRevision{access_mode_ == client::AccessMode::kReadWrite, resolved->change_id,
                                         resolved->commit_id};
  co_return resolved->change_id;
}

// Needs a held handle for this same repository, as from lock_for_switch; it queries through the
// handle's own client.
rt::Task<DataResult<void>> KivoData::learn_conflicts(const WriteHandle& held, std::string org, std::string repo,
                                                     client::ChangeId change) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::learn_conflicts", {"org", org}, {"repo", repo},
            {"change", client::to_reverse_hex(change)});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  if (!held.held()) co_return fail(span, DataError::internal("guard missing"));
  if (!held.guards(*state->current)) co_return fail(span, DataError::internal("write handle of another repository"));

  auto got = co_await held.client()->get_change(change);
  if (!got) {
    // What is known about the new revision's conflicts is nothing; what was known is wrong now.
    store_conflicts(org, repo, ConflictMap{});
    co_return fail(span, DataError::sdk(sdk_op::kGetChange, sdk_resource::change_in(change, org, repo),
                                        std::move(got.error())));
  }
  store_conflicts(org, repo, conflict_map_of(got->conflicts));
  co_return DataResult<void>{};
}

rt::Task<DataResult<std::vector<ChangeListing>>> KivoData::list_changes(std::string org, std::string repo,
                                                                        client::CommitId from, std::uint64_t take) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::list_changes", {"org", org}, {"repo", repo},
            {"take", take});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));

  std::vector<ChangeListing> out;
  // A take of 0 returns an empty list without opening a stream.
  if (take == 0) co_return out;
  auto stream = state->client->list_changes(from, std::nullopt);
  std::uint64_t taken = 0;
  // Every item counts against `take`; after the last one the stream is not asked again, so no
  // further page is requested.
  while (taken < take) {
    auto item = co_await stream.next();
    // A stream that ends early returns what was gathered, possibly fewer than take.
    if (!item) break;
    ++taken;
    // Any error item aborts the whole listing and discards entries already gathered.
    if (!*item) {
      co_return fail(span, DataError::sdk(sdk_op::kListChanges, sdk_resource::changes_from(from, org, repo),
                                          std::move(item->error())));
    }
    const vcs::Change& change = **item;
    if (!change.has_id()) co_return fail(span, DataError::internal("change missing id"));
    std::string commit;
    // The commit id comes from the current commit's oid, else from the separate current_commit_oid
    // field; a change with neither fails the listing.
    if (change.has_current_commit() && change.current_commit().has_oid()) {
      commit = client::to_hex(client::from_wire<client::CommitId>(change.current_commit().oid()));
    } else if (change.has_current_commit_oid()) {
      commit = client::to_hex(client::from_wire<client::CommitId>(change.current_commit_oid()));
    } else {
      co_return fail(span, DataError::internal("change missing commit oid"));
    }
    // Change ids are rendered in reverse hex, commit ids in plain hex.
    out.push_back(ChangeListing{client::to_reverse_hex(client::from_wire<client::ChangeId>(change.id())),
                                std::move(commit)});
  }
  co_return out;
}

rt::Task<DataResult<std::vector<std::string>>> KivoData::list_bookmarks(std::string org, std::string repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::list_bookmarks", {"org", org}, {"repo", repo});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));

  // Unlike list_changes there is no limit: every page of refs under refs/heads/ is read.
  static constexpr std::string_view kHeads = "refs/heads/";
  auto stream = state->client->list_refs(std::string(kHeads), std::nullopt);
  std::vector<std::string> names;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      co_return fail(span, DataError::sdk(sdk_op::kListBookmarks, sdk_resource::repo(org, repo),
                                          std::move(item->error())));
    }
    // bookmark_name turns each full ref name into the listed name; an error item aborts and drops
    // names gathered so far.
    names.emplace_back(bookmark_name((*item)->ref_name()));
  }
  co_return names;
}

}  // namespace kivo::core
