// KivoLL: the change and bookmark operations of a repository.
//
// The two switches (`new_change`, `edit_change`) and `create_bookmark` run one sequence, in
// this order, so that no acknowledged write is lost or lands in the wrong change and no reader
// sees the new revision with the old inodes:
//   1. the repository is opened if it is not yet;
//   2. the repository's gate is taken for a switch: no write or truncation of a stored file of
//      the repository starts until the operation ends (those already running are waited for);
//   3. every dirty write-buffer entry of the repository is stored into the change it was written
//      in (a flush already running is waited for first); the first that cannot be stored ends
//      the operation with its error, before anything is switched or created;
//   4. the write handle (or, for `edit_change`, which needs no write access, the same lock taken
//      for a switch) is taken;
//   5. the switch (or the bookmark) is made under it; a switch learns the conflicts of the change
//      it switched to, and keeps the revision's exclusive side;
//   6. still exclusive, the repository's inodes are reset to the new revision's root tree;
//   7. the handle goes (readers of the revision come back, seeing new revision and new inodes
//      together), then the gate, then the turn.
// Flushes take the write handle themselves, so step 3 must come before step 4 (docs/engine.md,
// lock order).
//
// A caller may go at any point (Python's cancellation, a script's deadline). Until the revision
// names the new change (the service's answer to the switch), going changes nothing. From then on
// steps 5 to 7 run as a task of their own, which the caller awaits: they end whatever the caller
// does, so the engine never shows the old revision's tree, or stores its buffered content, under
// the new change.
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

LlResult<std::shared_ptr<KivoData>> data_of(const std::shared_ptr<KivoData>& data) {
  if (!data) return Unexpected(LlError::fault("engine has no data layer"));
  return data;
}

// Stores every dirty write-buffer entry of the repository, waiting first for a flush already
// running; the first entry that cannot be stored ends it with its error. For a caller holding
// the repository's gate for a switch: no new write makes an entry dirty meanwhile. An entry can
// stay dirty after its turn only when the sweeper started a flight of it between the wait and
// the flush (the flush then leaves it to that flight); the next round waits for that one.
Task<LlResult<void>> flush_repo_writes(const KivoLL& engine, std::string org, std::string repo) {
  std::shared_ptr<WriteWal> wal = engine.file_wal_ptr();
  if (!wal) co_return LlResult<void>{};
  const RepoKey key{std::move(org), std::move(repo)};
  for (std::vector<InodeNo> dirty = wal->dirty_keys(key); !dirty.empty(); dirty = wal->dirty_keys(key)) {
    for (InodeNo addr : dirty) {
      co_await wal->wait_idle(addr);
      WalResult<void> flushed = co_await wal->flush(addr);
      if (!flushed) co_return Unexpected(to_ll_error(std::move(flushed.error())));
    }
  }
  co_return LlResult<void>{};
}

// The reset after a switch, by the holder of the switched repository's exclusive side: the new
// root tree is read through `held` (reading the revision otherwise would wait for `held`).
// `held` must outlive the await. When the new tree cannot be read, what the tables hold of the
// repository goes all the same (roots included) and the read's error is returned: the old
// revision's tree is never shown, nor its content written, under the new one.
Task<LlResult<void>> reset_under_switch(KivoLL& engine, const RepoTurn& turn, const WriteHandle& held) {
  DataResult<client::TreeId> root = co_await engine.data()->resolve_root_tree(turn.org(), turn.repo(), held);
  if (!root) {
    co_await engine.drop_repo_state(turn);
    co_return Unexpected(LlError::data(std::move(root.error())));
  }
  co_return co_await engine.reset_repo_state_to(turn, *root);
}

// What a switch holds from the service's answer to the end of its reset. Members go in reverse
// order: the handle (readers of the revision come back), the gate, the turn.
struct HeldSwitch {
  RepoTurn turn;
  LockGuard gate;
  WriteHandle handle;
};

// Steps 5 (for new_change: learning the new change's conflicts) and 6 of a switch the revision
// already names. A failed reset is returned first; a failed conflict read after a reset that went
// through.
Task<LlResult<void>> settle_switch(KivoLL& engine, const HeldSwitch& held, std::optional<client::ChangeId> learn) {
  std::optional<DataError> unlearned;
  if (learn) {
    const std::string org = held.turn.org();
    const std::string repo = held.turn.repo();
    DataResult<void> learned = co_await engine.data()->learn_conflicts(held.handle, org, repo, *learn);
    if (!learned) unlearned = std::move(learned.error());
  }
  LlResult<void> reset = co_await reset_under_switch(engine, held.turn, held.handle);
  if (!reset) co_return reset;
  if (unlearned) co_return Unexpected(LlError::data(std::move(*unlearned)));
  co_return LlResult<void>{};
}

// Starts the rest of a switch the revision already names as a task of its own, which ends it
// (held released last) whatever becomes of the caller; the caller awaits the answer. A plain
// function, not a coroutine: awaiting a coroutine started here would throw for a caller cancelled
// meanwhile before it began, leaving the revision switched and the inodes not reset.
platform::rt::OneshotReceiver<LlResult<void>> finish_switch(std::shared_ptr<KivoLL> engine, HeldSwitch holding,
                                                              std::optional<client::ChangeId> learn) {
  auto [answer, answered] = platform::rt::oneshot<LlResult<void>>();
  platform::rt::spawn_detached([engine = std::move(engine), held = std::make_unique<HeldSwitch>(std::move(holding)),
                                learn, answer = std::move(answer)]() mutable -> Task<void> {
    LlResult<void> settled = co_await settle_switch(*engine, *held, learn);
    held.reset();  // the next operation of the repository finds the switch done when it gets in
    platform::discard(answer.send(std::move(settled)),
                      "a caller gone meanwhile has nobody left to tell; the switch and its reset stand");
  });
  return std::move(answered);
}

// The answer of finish_switch.
Task<LlResult<void>> switch_settled(platform::rt::OneshotReceiver<LlResult<void>>& finishing) {
  platform::Expected<LlResult<void>, platform::rt::Closed> got = co_await finishing.recv();
  if (!got) co_return Unexpected(LlError::fault("a change switch ended without an answer"));
  co_return std::move(*got);
}

}  // namespace

Task<LlResult<client::ChangeId>> KivoLL::new_change(std::string org, std::string repo, client::Revision rev) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::new_change",
                     {{"rev", client::debug_string(rev)}, {"org", org}, {"repo", repo}});
  const std::shared_ptr<KivoLL> self = shared_from_this();
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return Unexpected(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return Unexpected(std::move(opened.error()));

  // The reset changes the repository's names: in its turn, taken before the gate.
  RepoTurn turn = co_await take_turn(org, repo);
  LockGuard gate = co_await repo_gates_.enter_switch(org, repo);
  if (LlResult<void> stored = co_await flush_repo_writes(*this, org, repo); !stored) {
    co_return Unexpected(std::move(stored.error()));
  }
  DataResult<WriteHandle> handle = co_await (*data)->writeable(org, repo);
  if (!handle) co_return Unexpected(LlError::data(std::move(handle.error())));
  DataResult<client::ChangeId> made = co_await handle->new_change(std::move(rev));
  if (!made) co_return Unexpected(LlError::data(std::move(made.error())));

  // The switch stands from here on; a later failure is returned after the reset has run (or
  // failed itself), so the engine never shows the old inodes under the new revision.
  platform::rt::OneshotReceiver<LlResult<void>> finishing =
      finish_switch(self, HeldSwitch{std::move(turn), std::move(gate), std::move(*handle)}, *made);
  LlResult<void> settled = co_await switch_settled(finishing);
  if (!settled) co_return Unexpected(std::move(settled.error()));
  co_return *made;
}

Task<LlResult<client::ChangeId>> KivoLL::edit_change(std::string org, std::string repo, client::Revision rev) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::edit_change",
                     {{"org", org}, {"repo", repo}, {"rev", client::debug_string(rev)}});
  // The one change operation that records its failure, with the error's display text.
  auto failed = [&span](LlError error) {
    tracing::event(Level::Debug, kLlTarget, "error", {{"error", to_string(error)}}, span.id());
    return Unexpected(std::move(error));
  };
  const std::shared_ptr<KivoLL> self = shared_from_this();
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return failed(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return failed(std::move(opened.error()));

  // The reset changes the repository's names: in its turn, taken before the gate.
  RepoTurn turn = co_await take_turn(org, repo);
  LockGuard gate = co_await repo_gates_.enter_switch(org, repo);
  if (LlResult<void> stored = co_await flush_repo_writes(*this, org, repo); !stored) {
    co_return failed(std::move(stored.error()));
  }
  DataResult<WriteHandle> handle = co_await (*data)->lock_for_switch(org, repo);
  if (!handle) co_return failed(LlError::data(std::move(handle.error())));
  DataResult<client::ChangeId> switched = co_await (*data)->switch_to(*handle, org, repo, std::move(rev));
  if (!switched) co_return failed(LlError::data(std::move(switched.error())));

  // The switch stands from here on (switch_to learned the conflicts before it switched).
  platform::rt::OneshotReceiver<LlResult<void>> finishing =
      finish_switch(self, HeldSwitch{std::move(turn), std::move(gate), std::move(*handle)}, std::nullopt);
  LlResult<void> reset = co_await switch_settled(finishing);
  if (!reset) co_return failed(std::move(reset.error()));
  co_return *switched;
}

Task<LlResult<client::Revision>> KivoLL::current_rev(std::string org, std::string repo) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::current_rev", {{"org", org}, {"repo", repo}});
  LlResult<std::pair<client::ChangeId, client::CommitId>> current =
      co_await current_change(std::move(org), std::move(repo));
  if (!current) co_return Unexpected(std::move(current.error()));
  // Always the change: a repository opened at a bookmark does not remember the name.
  co_return client::Revision::change(current->first);
}

Task<LlResult<std::pair<client::ChangeId, client::CommitId>>> KivoLL::current_change(std::string org,
                                                                                     std::string repo) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::current_change", {{"org", org}, {"repo", repo}});
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return Unexpected(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return Unexpected(std::move(opened.error()));
  DataResult<RepoState> state = (*data)->repo_state(org, repo);
  if (!state) co_return Unexpected(LlError::data(std::move(state.error())));
  const CurrentRevision current = co_await state->current->read();
  co_return std::pair{current.change_id, current.commit_id};
}

Task<LlResult<std::vector<std::pair<std::string, std::string>>>> KivoLL::list_changes(std::string org,
                                                                                      std::string repo,
                                                                                      std::uint64_t limit) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::list_changes", {{"org", org}, {"repo", repo}, {"limit", limit}});
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return Unexpected(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return Unexpected(std::move(opened.error()));
  LlResult<client::CommitId> from = co_await current_commit_oid(org, repo);
  if (!from) co_return Unexpected(std::move(from.error()));
  const std::uint64_t take = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
  DataResult<std::vector<ChangeListing>> listed =
      co_await (*data)->list_changes(std::move(org), std::move(repo), *from, take);
  if (!listed) co_return Unexpected(LlError::data(std::move(listed.error())));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(listed->size());
  for (ChangeListing& entry : *listed) pairs.emplace_back(std::move(entry.change_id), std::move(entry.commit_id));
  co_return pairs;
}

Task<LlResult<std::vector<std::string>>> KivoLL::list_bookmarks(std::string org, std::string repo) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::list_bookmarks", {{"org", org}, {"repo", repo}});
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return Unexpected(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return Unexpected(std::move(opened.error()));
  DataResult<std::vector<std::string>> names = co_await (*data)->list_bookmarks(std::move(org), std::move(repo));
  if (!names) co_return Unexpected(LlError::data(std::move(names.error())));
  co_return std::move(*names);
}

Task<LlResult<void>> KivoLL::create_bookmark(std::string org, std::string repo, std::string bookmark,
                                             client::Revision rev) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::create_bookmark",
                     {{"org", org}, {"repo", repo}, {"bookmark", bookmark}, {"rev", client::debug_string(rev)}});
  const std::shared_ptr<KivoLL> self = shared_from_this();
  LlResult<std::shared_ptr<KivoData>> data = data_of(data_);
  if (!data) co_return Unexpected(std::move(data.error()));
  if (LlResult<void> opened = co_await ensure_repo(org, repo); !opened) co_return Unexpected(std::move(opened.error()));
  DataResult<RepoState> state = (*data)->repo_state(org, repo);
  if (!state) co_return Unexpected(LlError::data(std::move(state.error())));

  LockGuard gate = co_await repo_gates_.enter_switch(org, repo);
  const client::ChangeId before = (co_await state->current->read()).change_id;
  if (LlResult<void> stored = co_await flush_repo_writes(*this, org, repo); !stored) {
    co_return Unexpected(std::move(stored.error()));
  }
  DataResult<WriteHandle> handle = co_await (*data)->writeable(org, repo);
  if (!handle) co_return Unexpected(LlError::data(std::move(handle.error())));
  // A repository without a working change forks one at its first stored write: when the flush
  // above did that, the writes of the change `rev` names live in the fork, so the bookmark goes
  // there.
  const client::ChangeId now = handle->current().change_id;
  if (rev == client::Revision::change(before) && now != before) rev = client::Revision::change(now);
  DataResult<void> made = co_await handle->create_bookmark(std::move(bookmark), std::move(rev));
  if (!made) co_return Unexpected(LlError::data(std::move(made.error())));
  co_return LlResult<void>{};
}

}  // namespace kivo::core::ll
