#include "core/kivo_ll/tables/reset.hpp"

#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/made_dirs.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

// Both walks collect parents before children and drop them in the opposite order, children
// first: a held inode is detached before the directories above it can leave the table, so the
// location walk of an inode whose ancestor is gone finds it detached (Stale).
Task<void> forget_stale_inodes(KivoLL& engine, const RepoOrder& order, const std::vector<CollectedInode>& stale) {
  const std::shared_ptr<WriteWal> wal = engine.file_wal_ptr();
  for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
    const CollectedInode& s = *it;
    (void)EngineTables::names(engine).forget(order, s.parent, s.name);
    if (wal) co_await wal->remove(s.addr);
    auto [outcome, record] = EngineTables::records(engine).evict_or_detach(s.addr);
    if (outcome != InodeTable::StaleOutcome::kEvicted) continue;
    engine.synthetic_contents().remove(s.addr);
    if (engine.conflicts()) engine.conflicts()->remove(s.addr);
    // `record` (its backing's local node) goes here, with no lock held.
  }
}

Task<void> forget_names_below(KivoLL& engine, const RepoOrder& order, std::span<const InodeNo> tops) {
  const std::shared_ptr<WriteWal> wal = engine.file_wal_ptr();
  const std::vector<CollectedInode> below = engine.namespace_state().names_below(tops);
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    const CollectedInode& pair = *it;
    (void)EngineTables::names(engine).forget(order, pair.parent, pair.name);
    if (wal) co_await wal->remove(pair.addr);
    // An inode the table walk could not reach (its parent was evicted first) is dropped too.
    auto [outcome, record] = EngineTables::records(engine).evict_or_detach(pair.addr);
    if (outcome != InodeTable::StaleOutcome::kEvicted) continue;
    engine.synthetic_contents().remove(pair.addr);
    if (engine.conflicts()) engine.conflicts()->remove(pair.addr);
  }
}

namespace {

// Every step of the reset after the organisation and the new root tree are known. Without a new
// root tree, the repository's roots go with what is below them.
Task<void> reset_onto(KivoLL& engine, const RepoTurn& turn, InodeNo org_addr, std::optional<client::TreeId> new_root,
                      const tracing::Span& span) {
  const std::string& org = turn.org();
  const std::string& repo = turn.repo();
  // A flush that noted the old epoch finds out, under the write handle, that it is too late.
  engine.repo_epochs().bump(org, repo);
  const made_dirs::NamesChanging changing;  // names below this repository move or go

  std::vector<InodeNo> roots;
  engine.itable().for_each([&](InodeNo addr, const Inode& i) {
    if (i.attr.parent == org_addr && i.name == repo) roots.push_back(addr);
  });
  tracing::event(Level::Info, kLlTarget, "resetting repo state after switch",
                 {{"org", org}, {"repo", repo}, {"repo_root_count", roots.size()}}, span.id());
  if (roots.empty()) {
    tracing::event(Level::Debug, kLlTarget, "reset_repo_state: no repo root inodes to update (all evicted)",
                   {{"org", org}, {"repo", repo}}, span.id());
  }

  for (InodeNo root : new_root ? std::span<const InodeNo>(roots) : std::span<const InodeNo>()) {
    std::optional<InodeType> itype = engine.itable().read(root, [](const Inode& i) { return i.attr.itype; });
    if (itype && *itype != InodeType::kDirectory) {
      tracing::event(Level::Error, kLlTarget, "repo root inode is not a directory \u2014 invariant violated",
                     {{"addr", root}, {"itype", to_string(*itype)}}, span.id());
    }
    std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(root, InodeBacking::tracked_tree(*new_root));
    old.reset();  // outside the table's lock
    tracing::event(Level::Debug, kLlTarget, "updated repo root backing OID", {{"root_addr", root}}, span.id());
  }

  std::vector<CollectedInode> stale;
  if (!new_root) {
    // Parents before children: the roots are dropped last.
    for (InodeNo root : roots) stale.push_back(CollectedInode{repo, root, org_addr});
  }
  std::vector<CollectedInode> below = engine.itable_collect(roots);
  stale.insert(stale.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  tracing::event(Level::Info, kLlTarget, "evicting stale descendant inodes",
                 {{"org", org}, {"repo", repo}, {"descendant_count", stale.size()}}, span.id());
  co_await forget_stale_inodes(engine, turn, stale);

  // Nothing of the old revision may be read or flushed later: the entries of inodes already
  // evicted, and every name below the root (the root's own name stays, whether or not the root
  // is in the table).
  if (const std::shared_ptr<WriteWal> wal = engine.file_wal_ptr()) {
    const RepoKey key{org, repo};  // named: no braced temporary inside a co_await (GCC 12)
    co_await wal->remove_repo(key);
  }
  std::vector<InodeNo> tops = roots;
  if (std::optional<InodeNo> mapped = engine.namespace_state().number_if_known(org_addr, repo)) tops.push_back(*mapped);
  co_await forget_names_below(engine, turn, tops);
  // A root evicted earlier keeps its name's number unless it goes here.
  if (!new_root) (void)EngineTables::names(engine).forget(turn, org_addr, repo);

  if (engine.has_invalidation()) {
    for (InodeNo root : roots) engine.invalidate(KernelInvalidation::inode(root));
    for (const CollectedInode& s : stale) {
      engine.invalidate(KernelInvalidation::entry(s.parent, s.name));
      engine.invalidate(KernelInvalidation::inode(s.addr));
    }
  }
  tracing::event(Level::Debug, kLlTarget, "invalidated FUSE kernel cache entries",
                 {{"invalidated_count", roots.size() + stale.size()}}, span.id());

  engine.data()->clear_ignore_tracker(org, repo);
  EngineTables::names(engine).forget_local(turn);
  EngineTables::names(engine).forget_hidden(turn);
  EngineTables::names(engine).forget_owed(turn);
  EngineTables::names(engine).forget_unsettled(turn);
}

}  // namespace

Task<LlResult<void>> KivoLL::reset_repo_state(std::string org, std::string repo) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::reset_repo_state", {{"org", org}, {"repo", repo}});
  auto self = shared_from_this();
  const RepoTurn turn = co_await take_turn(org, repo);
  LlResult<InodeRef> org_ref = org_inode_ref(org);
  if (!org_ref) co_return fail(span, std::move(org_ref.error()));
  if (!data_) co_return fail(span, LlError::fault("engine has no data layer"));
  DataResult<client::TreeId> root = co_await data_->resolve_root_tree(org, repo);
  if (!root) co_return fail(span, LlError::data(std::move(root.error())));
  co_await reset_onto(*this, turn, org_ref->addr(), *root, span);
  co_return LlResult<void>{};
}

Task<void> KivoLL::drop_repo_state(const RepoTurn& turn) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::drop_repo_state", {{"org", turn.org()}, {"repo", turn.repo()}});
  auto self = shared_from_this();
  const std::optional<InodeNo> org = org_map_.addr_of(turn.org());
  if (!org || !data_) co_return;
  co_await reset_onto(*this, turn, *org, std::nullopt, span);
}

Task<LlResult<void>> KivoLL::reset_repo_state_to(const RepoTurn& turn, client::TreeId new_root) {
  if (!turn) co_return Unexpected(LlError::fault("reset_repo_state: no turn held"));
  const std::string& org = turn.org();
  const std::string& repo = turn.repo();
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::reset_repo_state", {{"org", org}, {"repo", repo}});
  auto self = shared_from_this();
  LlResult<InodeRef> org_ref = org_inode_ref(org);
  if (!org_ref) co_return fail(span, std::move(org_ref.error()));
  if (!data_) co_return fail(span, LlError::fault("engine has no data layer"));
  co_await reset_onto(*this, turn, org_ref->addr(), new_root, span);
  co_return LlResult<void>{};
}

}  // namespace kivo::core::ll
