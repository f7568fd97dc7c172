// Directory creation by path: one level, or with every missing ancestor.
//
// An existing name is never made again: one level fails with AlreadyExists for anything already
// there, a link to nothing included (the engine's mkdir would keep an existing local directory);
// the recursive form accepts an existing directory and refuses anything else.
#include <string>

#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::fs {

Task<FsResult<void>> KivoFs::mkdir(std::string path, bool recursive) {
  if (recursive) co_return co_await mkdir_all(std::move(path));
  co_return co_await mkdir_one(std::move(path));
}

Task<FsResult<void>> KivoFs::mkdir_one(std::string path) {
  FsResult<Resolved> existing = co_await resolve(path);
  if (existing) co_return fail(FsError::already_exists(std::move(path)));
  if (!is_not_found(existing.error())) co_return fail(std::move(existing.error()));
  // A link to nothing is an existing name too: the engine would leave it and make nothing.
  FsResult<Resolved> link = co_await resolve_no_follow(path);
  if (link) co_return fail(FsError::already_exists(std::move(path)));
  FsResult<ResolvedParent> dir = co_await resolve_parent(std::move(path));
  if (!dir) co_return fail(std::move(dir.error()));
  ll::LlResult<ll::EntryRef> made = co_await ll_->mkdir(dir->inode.addr(), std::move(dir->name), kNewDirMode);
  if (!made) co_return fail(std::move(made.error()));
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::mkdir_all(std::string path) {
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
  for (std::string_view name : *names) {
    push_path(prefix, name);
    FsResult<Resolved> step = co_await resolve(prefix);
    if (step) {
      if (step->attr.itype == ll::InodeType::kDirectory) continue;
      co_return fail(FsError::already_exists(std::move(path)));
    }
    if (!is_not_found(step.error())) co_return fail(std::move(step.error()));
    // A link to nothing is in the way; a directory another task made meanwhile is not.
    FsResult<Resolved> there = co_await resolve_no_follow(prefix);
    if (there && there->attr.itype == ll::InodeType::kDirectory) continue;
    if (there) co_return fail(FsError::already_exists(std::move(path)));
    FsResult<ResolvedParent> dir = co_await resolve_parent(prefix);
    if (!dir) co_return fail(std::move(dir.error()));
    // A directory made meanwhile by another task is the engine's to answer.
    ll::LlResult<ll::EntryRef> made = co_await ll_->mkdir(dir->inode.addr(), std::move(dir->name), kNewDirMode);
    if (!made) co_return fail(std::move(made.error()));
  }
  FsResult<Resolved> finished = co_await resolve(path);
  if (!finished) co_return fail(std::move(finished.error()));
  pin_inode(std::move(finished->inode));
  co_return FsResult<void>{};
}

}  // namespace kivo::core::fs
