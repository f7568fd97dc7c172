// Removal and copy by path, of single entries and of whole trees.
//
// The tree loops keep explicit work stacks (the depth of a tree never grows the call depth) and
// walk every entry's path again from the root. They stop at the first error and leave what was
// done in place.
#include <string>
#include <utility>
#include <vector>

#include "client/errors.hpp"
#include "core/kivo_data/error.hpp"
#include "core/kivo_fs/by_path.hpp"
#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::fs {

namespace {

// The service's answer to a delete that it has nothing to delete there. Its status alone does
// not say what is missing: the path, or the working change or the repository it was sent to.
bool service_found_nothing(const FsError& error) {
  const FsError::Ll* engine_error = error.get_if<FsError::Ll>();
  const ll::LlError::Data* data = engine_error ? engine_error->error.get_if<ll::LlError::Data>() : nullptr;
  const DataError::Sdk* sdk = data ? data->error.get_if<DataError::Sdk>() : nullptr;
  if (sdk == nullptr || sdk->inner.context.op != sdk_op::kDeletePath) return false;
  const client::VcsError* vcs = sdk->inner.source.vcs();
  return vcs != nullptr && vcs->code() == client::StatusCode::kNotFound;
}

}  // namespace

Task<FsResult<void>> KivoFs::rm(std::string path, bool recursive, bool force) {
  if (unsettled()) co_await settle_first();
  // Twice at most: a file seen here that a directory replaced before the removal's turn is
  // removed as the directory it now is (when recursive).
  for (int attempt = 0;; ++attempt) {
    // Walked again when a directory on the way was retired under the walk (a switch, a removal of
    // it by another call): what the path names now decides.
    FsResult<Resolved> entry = co_await by_path<Resolved>([&] { return resolve_no_follow(path); });
    if (!entry) {
      // `force` covers a missing name (and, below, an entry another call removed meanwhile).
      if (force && is_not_found(entry.error())) co_return FsResult<void>{};
      co_return fail(std::move(entry.error()));
    }
    if (entry->attr.itype == ll::InodeType::kDirectory) {
      if (!recursive) co_return fail(FsError::is_directory(std::move(path)));
      // The root, an organisation and a repository root have no parent to be removed through:
      // emptying one first would destroy a whole working change and then fail.
      if (!ll_->is_repo_interior(entry->inode.addr())) co_return fail(FsError::mount_point(std::move(path)));
      // The directory's own parent first: a path it cannot be removed by (one ending in "..")
      // fails before anything below it is removed.
      FsResult<ResolvedParent> dir = co_await by_path<ResolvedParent>([&] { return resolve_parent(path); });
      if (!dir) co_return fail(std::move(dir.error()));
      FsResult<void> emptied = co_await empty_tree(path, force);
      if (!emptied) co_return fail(std::move(emptied.error()));
      // Found again: emptying may have made the service prune the directory and its parent, whose
      // records then went (a directory made here stays, under a fresh record). A directory gone
      // meanwhile is as this removal wants it.
      co_return co_await rmdir_path(std::move(path), true);
    }
    FsResult<void> removed = co_await unlink_path(path, force, false);
    if (removed || !recursive || attempt > 0 || !removed.error().is<FsError::IsDirectory>()) co_return removed;
  }
}

Task<FsResult<void>> KivoFs::rmdir_path(std::string path, bool gone_is_done) {
  TurnStep step = [this, path, gone_is_done](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    // Within a tree being removed, a directory no longer there is as the removal wants it: the
    // service prunes the directories a removal below them left empty (the directory, and
    // perhaps its parents, went with the last file), and another call may have removed it.
    FsResult<ResolvedParent> dir = co_await resolve_parent(path);
    if (!dir) {
      if (gone_is_done && is_not_found(dir.error())) co_return FsResult<void>{};
      co_return fail(std::move(dir.error()));
    }
    ll::LlResult<void> removed = co_await ll_->rmdir(dir->inode.addr(), dir->name, turn);
    if (!removed) {
      if (gone_is_done && removed.error().is<ll::LlError::PathNotFound>()) co_return FsResult<void>{};
      co_return fail(told_by_path(std::move(removed.error()), {{dir->inode.addr(), dir->name, path}}));
    }
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(path, std::move(step));
}

// A file or a link, through its parent, in the repository's turn.
Task<FsResult<void>> KivoFs::unlink_path(std::string path, bool force, bool gone_is_done) {
  TurnStep step = [this, path, force, gone_is_done](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<ResolvedParent> dir = co_await resolve_parent(path);
    if (!dir) {
      // `force` covers a name the walk no longer finds (another call removed it meanwhile).
      if (force && is_not_found(dir.error())) co_return FsResult<void>{};
      co_return fail(std::move(dir.error()));
    }
    // Still there now that it is this call's turn (a move or removal that came first took it),
    // and still not a directory (one made in place of the file this call saw is not the
    // engine's to unlink). Within a tree being emptied the engine decides alone whether the
    // entry is gone: a local entry gone since the listing is as the removal wants it, a stored
    // one is the service's to report.
    ll::LlResult<ll::EntryRef> there = co_await ll_->lookup(dir->inode, dir->name);
    if (there && there->attr.itype == ll::InodeType::kDirectory) co_return fail(FsError::is_directory(path));
    if (!there && !gone_is_done) {
      if (!there.error().is<ll::LlError::PathNotFound>())
        co_return fail(told_by_path(std::move(there.error()), {{dir->inode.addr(), dir->name, path}}));
      if (force) co_return FsResult<void>{};
      co_return fail(FsError::not_found(path));
    }
    ll::LlResult<void> removed = co_await ll_->unlink(dir->inode, dir->name, turn);
    if (!removed) {
      FsError error = told_by_path(std::move(removed.error()), {{dir->inode.addr(), dir->name, path}});
      // ...and a path the service no longer has (another writer of the change removed it), but
      // only when its newest tree confirms that: a refusal about anything else is an error.
      if (force && service_found_nothing(error)) {
        ll::LlResult<bool> gone = co_await ll_->gone_from_service(dir->inode, std::move(dir->name));
        if (gone && *gone) co_return FsResult<void>{};
      }
      co_return fail(std::move(error));
    }
    co_return FsResult<void>{};
  };
  co_return co_await in_turn(path, std::move(step));
}

Task<FsResult<void>> KivoFs::remove_tree(std::string path) { co_return co_await empty_tree(std::move(path), false); }

Task<FsResult<void>> KivoFs::empty_tree(std::string path, bool force) {
  struct Pending {
    std::string path;
    bool visited;
  };
  std::vector<Pending> stack;
  stack.push_back({path, false});
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    if (top.visited) {
      // Everything below is gone; the starting directory is the caller's to remove.
      if (same_components(top.path, path)) continue;
      FsResult<void> removed = co_await rmdir_path(std::move(top.path), true);
      if (!removed) co_return fail(std::move(removed.error()));
      continue;
    }
    FsResult<std::vector<DirEntry>> entries = co_await readdir_entries(top.path);
    if (!entries) co_return fail(std::move(entries.error()));
    stack.push_back({top.path, true});
    for (const DirEntry& entry : *entries) {
      std::string child = child_path(top.path, entry.name);
      if (entry.itype == ll::InodeType::kDirectory) {
        stack.push_back({std::move(child), false});
        continue;
      }
      // Files and links go at once, in listing order.
      // An entry another call removed since the listing is as this removal wants it.
      FsResult<void> removed = co_await unlink_path(std::move(child), force, true);
      if (!removed) co_return fail(std::move(removed.error()));
    }
  }
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::cp(std::string src, std::string dest, bool recursive, BufferedFiles* buffered) {
  if (unsettled()) co_await settle_first();
  // The source's handle is held to the end; walked again when a directory on the way was retired
  // under the walk.
  FsResult<Resolved> source = co_await by_path<Resolved>([&] { return resolve(src); });
  if (!source) co_return fail(std::move(source.error()));
  if (source->attr.itype == ll::InodeType::kDirectory) {
    if (!recursive) co_return fail(FsError::is_directory(std::move(src)));
    // A destination inside the source would be copied again and again: refuse it. Both sides
    // are compared as the walk resolves them (links followed); a destination whose directory
    // cannot be resolved is left for the copy to report.
    FsResult<std::string> from = co_await realpath(src);
    if (!from) co_return fail(std::move(from.error()));
    const std::optional<std::string_view> dest_dir = parent_of(dest);
    const std::optional<std::string_view> dest_name = file_name_of(dest);
    if (dest_dir && dest_name) {
      std::string dir_path(*dest_dir);
      FsResult<std::string> to_dir = co_await realpath(std::move(dir_path));
      if (to_dir && is_within(*from, child_path(*to_dir, *dest_name))) {
        co_return fail(FsError::invalid_argument(invalid::copy_into_itself(src, dest)));
      }
    }
    co_return co_await copy_tree(std::move(src), std::move(dest), buffered);
  }
  FsResult<std::string> content = co_await read(std::move(src));
  if (!content) co_return fail(std::move(content.error()));
  co_return co_await write(std::move(dest), *content, buffered);
}

Task<FsResult<void>> KivoFs::copy_tree(std::string src, std::string dest, BufferedFiles* buffered) {
  std::vector<std::pair<std::string, std::string>> stack;
  stack.emplace_back(std::move(src), std::move(dest));
  while (!stack.empty()) {
    std::string from = std::move(stack.back().first);
    std::string to = std::move(stack.back().second);
    stack.pop_back();
    // An existing destination directory fails here, with its path.
    FsResult<void> made = co_await mkdir_one(to);
    if (!made) co_return fail(std::move(made.error()));
    FsResult<std::vector<DirEntry>> entries = co_await readdir_entries(from);
    if (!entries) co_return fail(std::move(entries.error()));
    for (const DirEntry& entry : *entries) {
      std::string child_from = child_path(from, entry.name);
      std::string child_to = child_path(to, entry.name);
      switch (entry.itype) {
        case ll::InodeType::kDirectory:
          stack.emplace_back(std::move(child_from), std::move(child_to));
          break;
        case ll::InodeType::kSymlink: {
          // A link is copied as a link with the same target text.
          FsResult<std::string> target = co_await readlink(std::move(child_from));
          if (!target) co_return fail(std::move(target.error()));
          FsResult<void> linked = co_await symlink(std::move(*target), std::move(child_to));
          if (!linked) co_return fail(std::move(linked.error()));
          break;
        }
        case ll::InodeType::kFile: {
          FsResult<std::string> content = co_await read(std::move(child_from));
          if (!content) co_return fail(std::move(content.error()));
          FsResult<void> written = co_await write(std::move(child_to), *content, buffered);
          if (!written) co_return fail(std::move(written.error()));
          break;
        }
      }
    }
  }
  co_return FsResult<void>{};
}

}  // namespace kivo::core::fs
