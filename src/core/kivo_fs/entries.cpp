// Listing, links, canonical paths, mode and times, and moves by path.
#include <algorithm>
#include <string>
#include <vector>

#include "core/kivo_fs/by_path.hpp"
#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace kivo::core::fs {

namespace {
// The length of the repository-relative path of `name` in the directory at `dir`.
std::uint64_t child_path_length(std::string_view dir, std::string_view name) {
  return dir.empty() ? name.size() : dir.size() + 1 + name.size();
}
}  // namespace

Task<FsResult<std::vector<DirEntry>>> KivoFs::readdir_entries(std::string path) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<std::vector<DirEntry>>([&] { return readdir_entries_once(path); });
}

Task<FsResult<std::vector<DirEntry>>> KivoFs::readdir_entries_once(const std::string& path) {
  FsResult<Resolved> dir = co_await resolve(path);
  if (!dir) co_return fail(std::move(dir.error()));
  if (dir->attr.itype != ll::InodeType::kDirectory) co_return fail(FsError::not_directory(path));
  ll::LlResult<ll::DirHandle> handle = co_await ll_->opendir(dir->inode);
  if (!handle) co_return fail(told_by_path(std::move(handle.error()), path));
  // The listing lives in the handle, which goes with this call: nothing is left in the engine.
  std::vector<DirEntry> entries;
  for (ll::FsEntry& entry : ll_->readdir(*handle)) entries.push_back({std::move(entry.name), entry.attr.itype});
  co_return entries;
}

Task<FsResult<std::vector<DirEntryStat>>> KivoFs::readdir_stat(std::string path) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<std::vector<DirEntryStat>>([&] { return readdir_stat_once(path); });
}

Task<FsResult<std::vector<DirEntryStat>>> KivoFs::readdir_stat_once(const std::string& path) {
  FsResult<Resolved> dir = co_await resolve(path);
  if (!dir) co_return fail(std::move(dir.error()));
  if (dir->attr.itype != ll::InodeType::kDirectory) co_return fail(FsError::not_directory(path));
  ll::LlResult<ll::DirHandle> handle = co_await ll_->opendir(dir->inode);
  if (!handle) co_return fail(told_by_path(std::move(handle.error()), path));
  std::vector<ll::FsEntry> listed = ll_->readdir(*handle);
  // Each child as lstat of "path/name" finds it: looked up in the directory this walk ended
  // on (a final link not followed), its attributes read fresh. The directory is pinned as a
  // walk through it would pin it.
  std::vector<DirEntryStat> entries;
  entries.reserve(listed.size());
  for (ll::FsEntry& entry : listed) {
    // lstat would refuse such a name while normalising the child's path.
    if (!platform::validate_utf8(entry.name)) {
      co_return fail(FsError::invalid_argument(std::string(invalid::kComponentNotUtf8)));
    }
    ll::LlResult<ll::EntryRef> found;
    if (std::optional<ll::EntryRef> warm = ll_->lookup_in_table(dir->inode, entry.name)) {
      found = std::move(*warm);
    } else {
      found = co_await ll_->lookup(dir->inode, entry.name);
    }
    if (!found) {
      // A child gone since the listing is left out. One that is listed but cannot be entered (a
      // repository outside the mount list, one the service fails to open) is shown with the
      // listing's own attributes, as readdir shows it: using it reports why it cannot be.
      if (found.error().is<ll::LlError::PathNotFound>()) continue;
      if (found.error().is<ll::LlError::NotMounted>() || found.error().is<ll::LlError::Data>()) {
        entries.push_back(DirEntryStat{std::move(entry.name), entry.attr});
        continue;
      }
      co_return fail(told_by_path(std::move(found.error()), child_path(path, entry.name)));
    }
    ll::LlResult<ll::InodeAttr> attr = co_await ll_->getattr(found->inode);
    if (!attr) co_return fail(told_by_path(std::move(attr.error()), child_path(path, entry.name)));
    entries.push_back(DirEntryStat{std::move(entry.name), *attr});
  }
  if (!entries.empty()) pin_inode(std::move(dir->inode));
  co_return entries;
}

Task<FsResult<std::vector<std::string>>> KivoFs::readdir(std::string path) {
  if (unsettled()) co_await settle_first();
  FsResult<std::vector<DirEntry>> entries = co_await readdir_entries(std::move(path));
  if (!entries) co_return fail(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  co_return names;
}

// What a move onto `dest` would break, as rename(2) refuses it: a directory moved into itself,
// a directory onto a non-directory and back, a directory onto one that is not empty. The engine
// would replace a local-only entry of any kind.
Task<FsResult<void>> KivoFs::check_move(const std::string& src, const ll::InodeAttr& source, const std::string& dest,
                                        const ResolvedParent& to) {
  const bool source_dir = source.itype == ll::InodeType::kDirectory;
  if (source_dir) {
    FsResult<std::string> from = co_await realpath(src);
    if (!from) co_return fail(std::move(from.error()));
    const std::optional<std::string_view> dest_dir = parent_of(dest);
    FsResult<std::string> to_dir = co_await realpath(std::string(dest_dir.value_or("/")));
    if (to_dir && is_within(*from, child_path(*to_dir, to.name)))
      co_return fail(FsError::invalid_argument(invalid::move_into_itself(src, dest)));
  }
  ll::LlResult<ll::EntryRef> there = co_await ll_->lookup(to.inode, to.name);
  if (!there) {
    if (there.error().is<ll::LlError::PathNotFound>()) co_return FsResult<void>{};
    co_return fail(told_by_path(std::move(there.error()), {{to.inode.addr(), to.name, dest}}));
  }
  const bool dest_dir = there->attr.itype == ll::InodeType::kDirectory;
  if (source_dir && !dest_dir) co_return fail(FsError::not_directory(dest));
  if (!source_dir && dest_dir) co_return fail(FsError::is_directory(dest));
  if (dest_dir) {
    ll::LlResult<ll::DirHandle> handle = co_await ll_->opendir(there->inode);
    if (!handle) co_return fail(told_by_path(std::move(handle.error()), dest));
    if (!ll_->readdir(*handle).empty()) co_return fail(FsError::at(ll::LlError::not_empty(to.inode.addr(), to.name), dest));
  }
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::check_moved_paths(const ll::InodeRef& source, std::uint64_t source_length,
                                                std::uint64_t dest_length) {
  // Every path below grows by the difference: only a longer destination can make one too long,
  // and only a path below that is longer than what the destination leaves (depth first, ending
  // at the first one found).
  if (dest_length <= source_length) co_return FsResult<void>{};
  const std::uint64_t room = kMaxRepoPathBytes - std::min(kMaxRepoPathBytes, dest_length);
  struct Below {
    ll::InodeRef dir;
    std::uint64_t length;  // of the path below the moved directory, "/" included
  };
  std::vector<Below> stack;
  stack.push_back({ll_->inode_ref(source.addr()), 0});
  // Every directory looked in stays held until the end: a lookup below one finds its path
  // through the records above it.
  std::vector<ll::InodeRef> held;
  while (!stack.empty()) {
    Below here = std::move(stack.back());
    stack.pop_back();
    ll::LlResult<ll::DirHandle> handle = co_await ll_->opendir(here.dir);
    if (!handle) co_return fail(std::move(handle.error()));
    for (ll::FsEntry& entry : ll_->readdir(*handle)) {
      const std::uint64_t length = here.length + 1 + entry.name.size();
      if (length > room) co_return fail(FsError::name_too_long(dest_length + length, kMaxRepoPathBytes));
      if (entry.attr.itype != ll::InodeType::kDirectory) continue;
      ll::LlResult<ll::EntryRef> below = co_await ll_->lookup(here.dir, std::move(entry.name));
      if (!below) co_return fail(std::move(below.error()));
      stack.push_back({std::move(below->inode), length});
    }
    held.push_back(std::move(here.dir));
  }
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::mv(std::string src, std::string dest) {
  if (unsettled()) co_await settle_first();
  // Resolved, checked and moved in the repository's turn: what the checks saw (the destination
  // missing, or an empty directory) still holds when the engine moves.
  TurnStep step = [this, src, dest](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<ResolvedParent> from = co_await resolve_parent(src);
    if (!from) co_return fail(std::move(from.error()));
    // A missing source is reported here, with its path (the engine also finds one that goes while this
    // move waits, but names it by its parent and name).
    ll::LlResult<ll::EntryRef> source = co_await ll_->lookup(from->inode, from->name);
    if (!source) {
      if (source.error().is<ll::LlError::PathNotFound>()) co_return fail(FsError::not_found(src));
      co_return fail(told_by_path(std::move(source.error()), {{from->inode.addr(), from->name, src}}));
    }
    FsResult<ResolvedParent> to = co_await resolve_parent(dest);
    if (!to) co_return fail(std::move(to.error()));
    if (to->inode.addr() != from->inode.addr() || to->name != from->name) {
      FsResult<void> allowed = co_await check_move(src, source->attr, dest, *to);
      if (!allowed) co_return fail(std::move(allowed.error()));
      if (source->attr.itype == ll::InodeType::kDirectory) {
        ll::LlResult<std::string> from_dir = ll_->repo_relative_path(from->inode.addr());
        ll::LlResult<std::string> to_dir = ll_->repo_relative_path(to->inode.addr());
        if (!from_dir) co_return fail(std::move(from_dir.error()));
        if (!to_dir) co_return fail(std::move(to_dir.error()));
        FsResult<void> fits = co_await check_moved_paths(source->inode, child_path_length(*from_dir, from->name),
                                                         child_path_length(*to_dir, to->name));
        if (!fits) co_return fail(std::move(fits.error()));
      }
    }
    ll::LlResult<void> moved = co_await ll_->rename(from->inode, from->name, to->inode, to->name, turn);
    if (!moved) {
      co_return fail(told_by_path(std::move(moved.error()),
                                  {{from->inode.addr(), from->name, src}, {to->inode.addr(), to->name, dest}}));
    }
    // The moved entry's new directory is kept like every directory a walk looked in: a call that
    // still holds the entry (a removal emptying it) walks up through it, and would not find it in
    // the engine's table once the last handle on it went.
    pin_inode(std::move(to->inode));
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(src, std::move(step));
}

Task<FsResult<void>> KivoFs::symlink(std::string target, std::string link) {
  if (unsettled()) co_await settle_first();
  if (!platform::validate_utf8(target)) {
    co_return fail(FsError::invalid_argument(std::string(invalid::kTargetNotUtf8)));
  }
  // Refused before the link's directory is looked at.
  if (target.size() > kMaxLinkTarget) co_return fail(FsError::name_too_long(target.size(), kMaxLinkTarget));
  // The name is looked at and made in the repository's turn: a call making the same name meanwhile
  // either made it first (then this one fails) or comes after.
  TurnStep step = [this, link, target](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<ResolvedParent> dir = co_await resolve_parent(link);
    if (!dir) co_return fail(std::move(dir.error()));
    // The engine would put the link in place of whatever holds the name, a file's content included.
    ll::LlResult<ll::EntryRef> there = co_await ll_->lookup(dir->inode, dir->name);
    if (there) co_return fail(FsError::already_exists(link));
    if (!there.error().is<ll::LlError::PathNotFound>())
      co_return fail(told_by_path(std::move(there.error()), {{dir->inode.addr(), dir->name, link}}));
    ll::LlResult<ll::EntryRef> made = co_await ll_->symlink(dir->inode, dir->name, target, turn);
    if (!made) co_return fail(told_by_path(std::move(made.error()), {{dir->inode.addr(), dir->name, link}}));
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(link, std::move(step));
}

Task<FsResult<std::string>> KivoFs::readlink(std::string path) {
  if (unsettled()) co_await settle_first();
  FsResult<std::string> target = co_await by_path<std::string>([&] { return link_target(path); });
  if (!target) co_return fail(std::move(target.error()));
  if (!platform::validate_utf8(*target)) {
    co_return fail(FsError::invalid_argument(std::string(invalid::kTargetNotUtf8)));
  }
  co_return std::move(*target);
}

Task<FsResult<std::string>> KivoFs::link_target(const std::string& path) {
  FsResult<Resolved> link = co_await resolve_no_follow(path);
  if (!link) co_return fail(std::move(link.error()));
  if (link->attr.itype != ll::InodeType::kSymlink) {
    co_return fail(FsError::invalid_argument(std::string(invalid::kNotSymlink)));
  }
  ll::LlResult<std::string> target = co_await ll_->readlink(link->inode);
  if (!target) co_return fail(told_by_path(std::move(target.error()), path));
  co_return std::move(*target);
}

Task<FsResult<std::string>> KivoFs::realpath(std::string path) {
  if (unsettled()) co_await settle_first();
  FsResult<Walked> walked = co_await by_path<Walked>([&] { return walk(path, true); });
  if (!walked) co_return fail(std::move(walked.error()));
  co_return std::move(walked->resolved_path);
}

Task<FsResult<void>> KivoFs::chmod(std::string path, std::uint32_t mode) {
  if (unsettled()) co_await settle_first();
  // A mode change of a stored file is a namespace step: the path is resolved and the file's mode
  // changed in the turn of the repository the file is in (its path with links followed first),
  // so a removal or a move onto the file queued before it has happened by then, and a caller
  // cancelled once the operation reached the service leaves the step to finish its bookkeeping.
  FsResult<std::string> real = co_await realpath(path);
  if (!real) co_return fail(std::move(real.error()));
  TurnStep step = [this, path, real = *real, mode](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<Resolved> entry = co_await resolve(real);
    if (!entry) co_return fail(std::move(entry.error()));
    // The mode goes unmasked: the engine keeps the bits it keeps.
    const std::optional<std::uint32_t> new_mode = mode;
    ll::LlResult<ll::InodeAttr> changed =
        co_await ll_->setattr(entry->inode, new_mode, std::nullopt, std::nullopt, std::nullopt, turn);
    // Told by the path the caller gave.
    if (!changed) co_return fail(told_by_path(std::move(changed.error()), path));
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(*real, std::move(step));
}

Task<FsResult<void>> KivoFs::utimes(std::string path, ll::WallTime atime, ll::WallTime mtime) {
  if (unsettled()) co_await settle_first();
  // Made again from the path when the file it resolved was retired under it (by_path.hpp).
  co_return co_await by_path<void>([&]() -> Task<FsResult<void>> {
    FsResult<Resolved> entry = co_await resolve(path);
    if (!entry) co_return fail(std::move(entry.error()));
    const std::optional<ll::WallTime> new_atime = atime;
    const std::optional<ll::WallTime> new_mtime = mtime;
    ll::LlResult<ll::InodeAttr> changed =
        co_await ll_->setattr(entry->inode, std::nullopt, new_atime, new_mtime, std::nullopt);
    if (!changed) co_return fail(told_by_path(std::move(changed.error()), path));
    co_return FsResult<void>{};
  });
}

}  // namespace kivo::core::fs
