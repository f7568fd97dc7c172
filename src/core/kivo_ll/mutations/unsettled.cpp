// Settling what the service holds and the tables do not show yet.
//
// A namespace call can fail after the service applied its operation: the answer to the operation
// was lost on every retry, the snapshot after it was refused, or the commit it made could not be
// read back. The call fails with its error and leaves the tables as they were
// (mutation::leave_unsettled); the change's working tree (or its newest commit) holds the
// operation all the same. Before anything else of the repository decides from the tables, the
// repository's next turn settles it: one snapshot of the working change records what the service
// holds (unless a commit was made already), and each name the operation touched is brought in
// line with that commit's tree, as the operation would have done had it been answered: a name
// the tree no longer has retires, a name it has keeps its record when the kind is the same (the
// mode and id the tree gives), else retires so that the next lookup makes it from the tree; a
// name moved by an unsettled move keeps its number and inode at the new name. The directories
// above a touched name take their ids from that tree; where the parent's record has left the table
// since (nothing held it), the nearest directory above it that is still there does, and what is
// below is made from its tree again. A settling that fails (the service still unreachable) is kept
// for the next turn.
//
// Path calls settle first (KivoFs), so the next call on a touched path answers as the service is;
// a flush of a repository with something unsettled waits for the settling (it would store at a
// path the tables may no longer give right).
#include <chrono>
#include <optional>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// How long after a failed settling path calls leave the repository as it is (a namespace call
// always tries: it has to decide from what the service holds).
constexpr std::chrono::seconds kSettleRetryAfter{2};

bool same_kind(InodeType itype, client::TreeEntryKind kind) { return itype == itype_of(kind); }

// What the commit's tree has at a touched name (nothing when the parent is gone or the tree lacks
// it); the read's error when the tree could not be read.
Task<LlResult<std::optional<client::RepoTreeEntry>>> stored_at(KivoLL& engine, const UnsettledOps::Touched& at) {
  using Found = std::optional<client::RepoTreeEntry>;
  if (engine.itable().detached(at.parent).value_or(true)) co_return Found();
  LlResult<RepoLocation> where = engine.resolve_repo_location(at.parent);
  if (!where) co_return Found();
  co_return co_await mutation::stored_entry(engine, *where, at.parent, at.name);
}

bool present(const KivoLL& engine, InodeNo addr) { return !engine.itable().detached(addr).value_or(true); }

// A directory in the tables and the name below it on the way to a touched name.
struct Below {
  InodeNo dir;
  std::string name;
};

// The touched name's parent when its record is there; else the nearest directory above it whose
// record is, found by the parent's path from the repository root, with the first name below it on
// that path. Nothing when not even the repository root is there (its next lookup reads the
// newest root tree).
std::optional<Below> nearest_present(const KivoLL& engine, const RepoTurn& turn, const UnsettledOps::Touched& touched) {
  if (present(engine, touched.parent)) return Below{touched.parent, touched.name};
  const std::optional<InodeNo> org = engine.org_map().addr_of(turn.org());
  std::optional<InodeNo> dir = org ? engine.namespace_state().number_if_known(*org, turn.repo()) : std::nullopt;
  if (!dir || !present(engine, *dir)) return std::nullopt;
  std::string_view rest = touched.parent_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    const std::optional<InodeNo> next = engine.namespace_state().number_if_known(*dir, name);
    if (!next || !present(engine, *next)) return Below{*dir, std::string(name)};
    dir = next;
  }
  // Every directory on the path is there again under the same numbers (looked up since).
  return Below{*dir, touched.name};
}

// A move the commit shows done (its source gone, an entry of the moved kind at its destination):
// the moved number and its record follow it, and ids owed below the old name are owed below the
// new one. Any other outcome is left to the names' own settling.
Task<void> settle_move(KivoLL& engine, const RepoTurn& turn, const UnsettledOps::Moved& move) {
  const std::optional<InodeNo> moved = engine.namespace_state().number_if_known(move.from.parent, move.from.name);
  const std::optional<InodeAttr> attr = moved ? engine.itable().attr(*moved) : std::nullopt;
  if (!attr) co_return;
  LlResult<std::optional<client::RepoTreeEntry>> source = co_await stored_at(engine, move.from);
  LlResult<std::optional<client::RepoTreeEntry>> dest = co_await stored_at(engine, move.to);
  if (!source || !dest || *source || !*dest || !same_kind(attr->itype, (*dest)->kind)) co_return;
  co_await mutation::move_names(engine, turn, move.from.parent, move.from.name, move.to.parent, move.to.name);
  move_owed_name(engine, turn, move.from.parent, move.from.name, move.to.parent, move.to.name);
}

// One touched name, from the tree the repository's commit now has (its parent's backing,
// rewritten to it).
Task<void> settle_name(KivoLL& engine, const RepoTurn& turn, const UnsettledOps::Touched& touched) {
  const std::optional<InodeNo> addr = engine.namespace_state().number_if_known(touched.parent, touched.name);
  if (!addr) co_return;  // nothing of it in the tables: a lookup makes it from the tree
  const std::optional<InodeAttr> attr = engine.itable().attr(*addr);
  const std::optional<InodeBacking> backing = engine.itable().backing(*addr);
  if (!attr || !backing) co_return;
  // A local-only entry is the local tree's: the service has nothing to say of it.
  if (backing->get_if<InodeBacking::LocalOnly>() != nullptr) co_return;

  LlResult<std::optional<client::RepoTreeEntry>> found = co_await stored_at(engine, touched);
  if (!found) {
    tracing::event(Level::Warn, kLlTarget, "settling: the stored entry could not be read",
                   {{"name", touched.name}, {"error", to_string(found.error())}});
    co_return;
  }
  const std::optional<client::RepoTreeEntry>& stored = *found;
  if (!stored || !same_kind(attr->itype, stored->kind)) {
    // Gone at the service (removed, moved away), or another kind of entry now: the record goes,
    // as the operation's own bookkeeping would have let it go.
    LlResult<void> removed = co_await mutation::finish_removal(engine, turn, touched.parent, touched.name, std::nullopt);
    if (!removed) {
      tracing::event(Level::Warn, kLlTarget, "settling: a removed name's tables not brought up to date",
                     {{"name", touched.name}, {"error", to_string(removed.error())}});
    }
    co_return;
  }
  if (attr->itype != InodeType::kFile) co_return;
  // The same file: the mode the service gives it, and its id where its content comes from the
  // stored tree (buffered content is newer than anything stored and stays).
  const std::uint16_t perm = perm_from_git_mode(stored->mode);
  std::optional<client::BlobId> id;
  if (const auto* blob = std::get_if<BackingOid::Blob>(&stored->oid.value)) id = blob->id;
  std::optional<InodeBacking> old;
  EngineTables::records(engine).update(*addr, [&](Inode& i) {
    i.attr.perm = perm;
    if (id && i.backing.get_if<InodeBacking::Tracked>() != nullptr) {
      InodeBacking fresh = InodeBacking::tracked_blob(*id);
      std::swap(i.backing, fresh);
      old.emplace(std::move(fresh));
    }
  });
  old.reset();  // outside the table's lock
  engine.invalidate(KernelInvalidation::inode(*addr));
}

// A directory found gone from its parent's tree by a settling under the write handle alone,
// dropped now if it still is: its number still names it, and its parent's tree still lacks it.
Task<void> drop_if_still_gone(KivoLL& engine, const RepoTurn& turn, const UnsettledOps::Vanished& gone) {
  if (engine.namespace_state().number_if_known(gone.parent, gone.name) != gone.addr) co_return;
  if (engine.itable().detached(gone.addr).value_or(true)) co_return;
  const std::optional<InodeBacking> parent = engine.itable().backing(gone.parent);
  const BackingOid* oid = parent ? parent->oid() : nullptr;
  const auto* tree = oid ? std::get_if<BackingOid::Tree>(&oid->value) : nullptr;
  if (tree == nullptr) co_return;
  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(turn.org(), turn.repo(), tree->id);
  if (!index || (*index)->find(gone.name) != nullptr) co_return;
  const ChainLink link{gone.addr, gone.name, gone.parent};
  tracing::Span span(Level::Debug, kLlTarget, "drop_vanished_directory", {{"addr", gone.addr}});
  co_await drop_vanished_directory(engine, turn, link, span);
}

}  // namespace

Task<RepoTurn> KivoLL::take_turn(std::string org, std::string repo) {
  RepoTurn turn = co_await repo_turns_.take(std::move(org), std::move(repo));
  if (names_.any_unsettled()) co_await settle_unsettled(turn);
  co_return turn;
}

Task<void> KivoLL::settle_unsettled(const RepoTurn& turn) {
  std::optional<UnsettledOps> ops = names_.unsettled(turn.org(), turn.repo());
  if (!ops || !data_) co_return;
  tracing::Span span(Level::Debug, kLlTarget, "settle_unsettled",
                     {{"org", turn.org()}, {"repo", turn.repo()}, {"operation", ops->message}});
  const std::string key = repo_key(turn.org(), turn.repo());
  auto failed = [&](const DataError& error) {
    (void)settle_failures_.insert(key, clock_->now_steady());
    tracing::event(Level::Warn, kLlTarget, "an operation the service applied is not settled here yet",
                   {{"org", turn.org()}, {"repo", turn.repo()}, {"operation", ops->message},
                    {"error", to_string(error)}},
                   span.id());
  };
  DataResult<WriteHandle> taken = co_await data_->writeable(turn.org(), turn.repo());
  if (!taken) {
    failed(taken.error());
    co_return;
  }
  std::optional<WriteHandle> held;
  held.emplace(std::move(*taken));
  WriteHandle& handle = *held;
  if (ops->has_operation) {
    DataResult<client::TreeId> root;
    if (ops->needs_snapshot) {
      root = co_await handle.snapshot(ops->change, ops->message);
    } else {
      root = co_await data_->resolve_root_tree(turn.org(), turn.repo(), handle);
    }
    if (!root) {
      failed(root.error());
      co_return;
    }
    data_->note_root_tree(handle.current().commit_id, *root);
    // The directories above each touched name take their ids from the commit's tree (a directory
    // the service pruned goes, with what is below it), in commit order: under the handle.
    for (const UnsettledOps::Touched& touched : ops->touched) {
      // The parent, or when its record left the table (nothing held it since the call) or was
      // retired, the nearest directory above it still there: what is below that is made from the
      // rewritten tree by the next lookup.
      const std::optional<Below> at = nearest_present(*this, turn, touched);
      if (!at) continue;
      if (LlResult<void> owed = owe_path_oids(*this, turn, at->dir, at->name); !owed) owe_path_rewrite(*this, turn, at->dir);
      // A failed rewrite stays owed (refresh_after_commit): the next lookup there does it.
      platform::discard(co_await mutation::refresh_after_commit(*this, turn, at->dir, *root, std::nullopt),
                        "a rewrite that failed is left owed and retried by the next lookup there");
    }
  }
  // Directories a settling of owed ids found gone, still gone now: dropped with what is below them,
  // under the handle as every drop is (no flush below them runs meanwhile).
  for (const UnsettledOps::Vanished& gone : ops->vanished) co_await drop_if_still_gone(*this, turn, gone);
  // Then each name as the commit's tree has it (reading a name settles owed ids, which takes the
  // handle).
  held.reset();
  if (ops->has_operation) {
    for (const UnsettledOps::Moved& move : ops->moves) co_await settle_move(*this, turn, move);
    for (const UnsettledOps::Touched& touched : ops->touched) co_await settle_name(*this, turn, touched);
  }
  names_.settled(turn, *ops);
  (void)settle_failures_.remove(key);
  tracing::event(Level::Debug, kLlTarget, "settled", {}, span.id());
}

Task<void> KivoLL::settle_unsettled_repos() {
  for (const OrgRepo& where : names_.unsettled_repos()) {
    // Right after a settling failed, a path call goes on with the tables as they are: it would only
    // wait for the same failure again.
    const std::optional<std::chrono::steady_clock::time_point> failed_at = settle_failures_.get(repo_key(where.org, where.repo));
    if (failed_at && clock_->now_steady() - *failed_at < kSettleRetryAfter) continue;
    const RepoTurn turn = co_await take_turn(where.org, where.repo);  // settles
  }
}

void KivoLL::settle_soon(std::string org, std::string repo) {
  platform::rt::spawn_detached([weak = weak_from_this(), org = std::move(org), repo = std::move(repo)]() -> Task<void> {
    std::shared_ptr<KivoLL> self = weak.lock();
    if (!self) co_return;
    const RepoTurn turn = co_await self->take_turn(org, repo);  // settles
  });
}

}  // namespace kivo::core::ll
