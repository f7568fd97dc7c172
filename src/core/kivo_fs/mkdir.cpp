// Directory creation by path: one level, or with every missing ancestor, each in one turn of
// the path's repository (KivoFs::in_turn).
//
// An existing name is never made again: one level fails with AlreadyExists for anything already
// there, a link to nothing included (the engine's mkdir would keep an existing local directory);
// the recursive form accepts an existing directory and refuses anything else. Both are made again
// from the path when what they resolved was retired under them (by_path.hpp).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/kivo_fs/by_path.hpp"
#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/yield.hpp"

namespace kivo::core::fs {

namespace {
// How long a recursive mkdir goes on making directories before it lets its worker run what else
// is queued (a cancellation, a script's deadline, other tasks).
constexpr std::chrono::microseconds kYieldEvery{100};
}  // namespace

// Made again from the path when a directory it had resolved was retired under it (a switch, a
// removal of a directory on the way): what is there by then decides.
Task<FsResult<void>> KivoFs::mkdir(std::string path, bool recursive) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<void>([&]() -> Task<FsResult<void>> {
    if (recursive) return mkdir_all(path);
    return mkdir_one(path);
  });
}

Task<FsResult<void>> KivoFs::mkdir_one(std::string path) {
  // Looked at and made in the repository's turn: a file or link made under the name meanwhile
  // is there before the look (AlreadyExists) or comes after the directory.
  TurnStep step = [this, path](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<Resolved> existing = co_await resolve(path);
    if (existing) co_return fail(FsError::already_exists(path));
    if (!is_not_found(existing.error())) co_return fail(std::move(existing.error()));
    // A link to nothing is an existing name too: the engine would leave it and make nothing.
    FsResult<Resolved> link = co_await resolve_no_follow(path);
    if (link) co_return fail(FsError::already_exists(path));
    FsResult<ResolvedParent> dir = co_await resolve_parent(path);
    if (!dir) co_return fail(std::move(dir.error()));
    ll::LlResult<ll::EntryRef> made = co_await ll_->mkdir(dir->inode.addr(), dir->name, kNewDirMode, turn);
    if (!made) co_return fail(told_by_path(std::move(made.error()), {{dir->inode.addr(), dir->name, path}}));
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(path, std::move(step));
}

// In the repository's turn, the whole path: no other namespace call of the repository makes a
// file at a level between its lookup and its mkdir (the engine would put the directory in its
// place). The prefixes are taken one name at a time from the directory the last one ended on (looked up
// there, or made there), never walked again from the root: the work grows with the depth, not
// with its square. Only a symbolic link on the way is resolved by a whole walk of its prefix.
// Every kYieldEvery between two directories it makes, the task lets its worker run what else is
// queued, so that a cancellation (or a script's deadline) stops a deep one and other tasks do not
// wait behind it (a yield per directory would cost a sixth of the work).
Task<FsResult<void>> KivoFs::mkdir_all(std::string path) {
  // A directory already there needs no turn (the common case of a write into one): a removal
  // of it later is a later call's, as it would be once this one returned.
  if (FsResult<Resolved> existing = co_await resolve(path);
      existing && existing->attr.itype == ll::InodeType::kDirectory) {
    co_return FsResult<void>{};
  }
  auto gone = std::make_shared<std::atomic<bool>>(false);
  TurnStep step = [this, path, gone](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    co_return co_await make_dirs(path, turn, gone.get());
  };
  co_return co_await in_turn(path, std::move(step), gone);
}

Task<FsResult<void>> KivoFs::make_dirs(std::string path, const ll::RepoTurn* turn, const std::atomic<bool>* gone) {
  {
    FsResult<Resolved> existing = co_await resolve(path);
    if (existing) {
      if (existing->attr.itype == ll::InodeType::kDirectory) co_return FsResult<void>{};
      co_return fail(FsError::already_exists(std::move(path)));
    }
    if (!is_not_found(existing.error())) co_return fail(std::move(existing.error()));
  }
  FsResult<std::vector<std::string_view>> names = normalize_path(path);
  if (!names) co_return fail(std::move(names.error()));

  std::string prefix = root_path();
  ll::InodeRef here = ll_->root();
  // Once a directory is made here, the names below it are new too (another task making the
  // same ones meanwhile shares them: the engine keeps a directory already there).
  bool making = false;
  bool crossed = false;  // a link was followed since the last directory made
  auto last_yield = std::chrono::steady_clock::now();
  // Every directory passed through is pinned, as the walk pins the directories it looks in.
  auto move_to = [&](ll::InodeRef next) {
    pin_inode(std::move(here));
    here = std::move(next);
  };
  for (std::string_view name : *names) {
    push_path(prefix, name);
    if (!making) {
      ll::LlResult<ll::EntryRef> found;
      if (std::optional<ll::LlResult<ll::EntryRef>> now = ll_->lookup_now(here, name)) {
        found = std::move(*now);
      } else {
        found = co_await ll_->lookup(here, std::string(name));
      }
      if (found) {
        if (found->attr.itype == ll::InodeType::kDirectory) {
          move_to(std::move(found->inode));
          continue;
        }
        if (found->attr.itype != ll::InodeType::kSymlink) {
          co_return fail(FsError::already_exists(std::move(path)));
        }
        // A link: what it leads to decides; one to nothing is in the way.
        FsResult<Resolved> step = co_await resolve(prefix);
        if (step && step->attr.itype == ll::InodeType::kDirectory) {
          move_to(std::move(step->inode));
          crossed = true;
          continue;
        }
        if (step || is_not_found(step.error())) co_return fail(FsError::already_exists(std::move(path)));
        co_return fail(std::move(step.error()));
      }
      if (!found.error().is<ll::LlError::PathNotFound>())
        co_return fail(told_by_path(std::move(found.error()), {{here.addr(), name, prefix}}));
      making = true;
    } else if (std::chrono::steady_clock::now() - last_yield >= kYieldEvery) {
      co_await platform::rt::yield_now();
      last_yield = std::chrono::steady_clock::now();
      // Nobody waits for the rest: what is made so far stays, each level whole.
      if (gone != nullptr && gone->load(std::memory_order_acquire)) {
        co_return fail(ll::LlError::fault("a recursive mkdir whose caller went"));
      }
    }
    // Past a link into another repository the engine takes that repository's turn itself.
    const ll::RepoTurn* held = turn;
    if (crossed && turn != nullptr) {
      ll::LlResult<ll::OrgRepo> where = ll_->resolve_org_repo(here.addr());
      if (!where || !turn->covers(where->org, where->repo)) held = nullptr;
      crossed = false;
    }
    ll::LlResult<ll::EntryRef> made = co_await ll_->mkdir(here.addr(), std::string(name), kNewDirMode, held);
    if (!made) co_return fail(told_by_path(std::move(made.error()), {{here.addr(), name, prefix}}));
    move_to(std::move(made->inode));
  }
  pin_inode(std::move(here));
  co_return FsResult<void>{};
}

}  // namespace kivo::core::fs
