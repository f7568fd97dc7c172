// The path walk and the three resolutions built on it.
#include <string>
#include <vector>

#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_fs/pins.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/lookup.hpp"
#include "platform/tracing.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace kivo::core::fs {
namespace {

// The path that replaces the current one when the link at `names[i]` holding `target` is
// expanded: an absolute target replaces the names up to the link, a relative (or empty) one is
// read in the link's directory; the names after the link follow.
std::string expanded_path(const std::vector<std::string>& names, std::size_t i, std::string_view target) {
  std::string rest;
  for (std::size_t k = i + 1; k < names.size(); ++k) {
    if (!rest.empty()) rest.push_back('/');
    rest += names[k];
  }
  std::string next = root_path();
  for (std::size_t k = 0; k < i; ++k) push_path(next, names[k]);
  push_path(next, target);
  push_path(next, rest);
  return next;
}

}  // namespace

// Nothing waits here, so the directories passed through need no count of their own when they
// are pinned already (the pin keeps them; the root and the organisations are never evicted):
// the engine answers those with handles that count nothing, and only a directory met for the
// first time is counted and pinned. The inode the walk ends on is always counted. Should a
// pinned directory be let go meanwhile (a revision switch), the next name is not answered
// here and the walk that may wait starts over.
std::optional<FsResult<Walked>> KivoFs::walk_now(std::string_view path, bool follow_final) {
  return walk_now(path, follow_final, LastName::kHandle);
}

std::optional<FsResult<ll::InodeAttr>> KivoFs::attr_now(std::string_view path, bool follow_final) {
  return attr_now(path, follow_final, LastName::kAttr);
}

std::optional<FsResult<ll::InodeAttr>> KivoFs::attr_now(std::string_view path, bool follow_final,
                                                        LastName last_name) {
  std::optional<FsResult<Walked>> walked = walk_now(path, follow_final, last_name);
  if (!walked) return std::nullopt;
  if (!*walked) return fail(std::move(walked->error()));
  if (!(*walked)->inode.counted()) return (*walked)->attr;  // answered by the engine's lookup_attr_now
  std::optional<ll::LlResult<ll::InodeAttr>> attr = ll_->getattr_now((*walked)->inode);
  if (!attr) return std::nullopt;
  // Retired under the walk: the call that waits walks again (by_path.hpp).
  if (!*attr && attr->error().is<ll::LlError::Stale>()) return std::nullopt;
  if (!*attr) return fail(std::move(attr->error()));
  return **attr;
}

// With LastName::kAttr (kType), the last name is first asked of the engine's lookup_attr_now
// (lookup_type_now): its answer comes back with an empty handle and no resolved path.
std::optional<FsResult<Walked>> KivoFs::walk_now(std::string_view path, bool follow_final, LastName last_name) {
  // Something the service applied is not settled here yet: the call that may wait settles it first.
  if (unsettled()) return std::nullopt;
  FsResult<std::vector<std::string_view>> names = normalize_path(path);
  if (!names) return fail(std::move(names.error()));
  if (FsResult<void> length = check_path_length(*names); !length) return fail(std::move(length.error()));
  ll::InodeRef here = names->empty() ? ll_->root() : ll_->uncounted_ref(ll::kRootIno);
  std::optional<ll::LlResult<ll::InodeAttr>> root_attr = ll_->getattr_now(here);
  if (!root_attr) return std::nullopt;
  if (!*root_attr) return fail(std::move(root_attr->error()));
  ll::InodeAttr here_attr = **root_attr;
  std::string resolved = root_path();
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string_view name = (*names)[i];
    if (here_attr.itype != ll::InodeType::kDirectory) return fail(FsError::not_found(std::string(path)));
    const bool last = i + 1 == names->size();
    if (last && last_name == LastName::kAttr) {
      if (std::optional<ll::InodeAttr> attr = ll_->lookup_attr_now(here, name)) {
        if (here.counted()) pin_inode(std::move(here));
        if (attr->itype == ll::InodeType::kSymlink && follow_final) return std::nullopt;
        return Walked{*attr, ll::InodeRef(), {}};
      }
    }
    if (last && last_name == LastName::kType) {
      if (std::optional<ll::InodeType> type = ll::lookup_type_now(*ll_, here, name)) {
        if (here.counted()) pin_inode(std::move(here));
        if (*type == ll::InodeType::kSymlink && follow_final) return std::nullopt;
        ll::InodeAttr attr;
        attr.itype = *type;
        return Walked{attr, ll::InodeRef(), {}};
      }
    }
    std::optional<ll::LlResult<ll::EntryRef>> found = ll_->lookup_now(here, name, last ? nullptr : pins_.get());
    if (!found) return std::nullopt;
    if (here.counted()) pin_inode(std::move(here));
    if (!*found) {
      if (found->error().is<ll::LlError::PathNotFound>()) return fail(FsError::not_found(std::string(path)));
      // A directory on the way retired meanwhile (a switch running beside this walk): the
      // call that waits walks again.
      if (found->error().is<ll::LlError::Stale>()) return std::nullopt;
      return fail(std::move(found->error()));
    }
    // A link to follow: its target is read by the walk that may wait.
    if ((*found)->attr.itype == ll::InodeType::kSymlink && (i + 1 < names->size() || follow_final)) return std::nullopt;
    here = std::move((*found)->inode);
    here_attr = (*found)->attr;
    push_path(resolved, name);
  }
  return Walked{here_attr, std::move(here), std::move(resolved)};
}

Task<FsResult<Walked>> KivoFs::walk(std::string path, bool follow_final) {
  if (std::optional<FsResult<Walked>> now = walk_now(path, follow_final)) co_return std::move(*now);
  std::string current = path;
  std::uint32_t expansions = 0;  // over the whole walk, never reset by a restart
  for (;;) {
    FsResult<std::vector<std::string_view>> normalized = normalize_path(current);
    if (!normalized) co_return fail(std::move(normalized.error()));
    if (FsResult<void> length = check_path_length(*normalized); !length) co_return fail(std::move(length.error()));
    const std::vector<std::string> names(normalized->begin(), normalized->end());

    ll::InodeRef here = ll_->root();
    ll::LlResult<ll::InodeAttr> root_attr = co_await ll_->getattr(here);
    if (!root_attr) co_return fail(std::move(root_attr.error()));
    ll::InodeAttr here_attr = *root_attr;

    std::optional<std::string> restart;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A file has no names below it: the path is missing, as it is below a local-only file.
      // (Asking the engine would make a stored file's answer an internal fault.)
      if (here_attr.itype != ll::InodeType::kDirectory) co_return fail(FsError::not_found(current));
      // A name the engine answers without waiting is answered at once, without a task of its own.
      ll::LlResult<ll::EntryRef> found;
      if (std::optional<ll::LlResult<ll::EntryRef>> now = ll_->lookup_now(here, names[i])) {
        found = std::move(*now);
      } else {
        found = co_await ll_->lookup(here, names[i]);
      }
      // Every directory looked in is pinned, whether or not the name was there.
      pin_inode(std::move(here));
      if (!found) {
        if (found.error().is<ll::LlError::PathNotFound>()) co_return fail(FsError::not_found(current));
        co_return fail(std::move(found.error()));
      }
      const bool last = i + 1 == names.size();
      if (found->attr.itype == ll::InodeType::kSymlink && (!last || follow_final)) {
        ll::LlResult<std::string> target = co_await ll_->readlink(found->inode);
        if (!target) co_return fail(std::move(target.error()));
        if (!platform::validate_utf8(*target)) {
          co_return fail(FsError::invalid_argument(std::string(invalid::kTargetNotUtf8)));
        }
        if (++expansions > kMaxLinkExpansions) co_return fail(FsError::symlink_loop(path));
        restart = expanded_path(names, i, *target);
        break;
      }
      here = std::move(found->inode);
      here_attr = found->attr;
    }
    if (restart) {
      current = std::move(*restart);
      continue;
    }
    co_return Walked{here_attr, std::move(here), path_of(names)};
  }
}

Task<FsResult<Resolved>> KivoFs::resolve(std::string path) {
  FsResult<Walked> walked = co_await walk(std::move(path), true);
  if (!walked) co_return fail(std::move(walked.error()));
  co_return Resolved{std::move(walked->inode), walked->attr};
}

Task<FsResult<Resolved>> KivoFs::resolve_no_follow(std::string path) {
  FsResult<Walked> walked = co_await walk(std::move(path), false);
  if (!walked) co_return fail(std::move(walked.error()));
  co_return Resolved{std::move(walked->inode), walked->attr};
}

Task<FsResult<ResolvedParent>> KivoFs::resolve_parent(std::string path) {
  const std::optional<std::string_view> parent = parent_of(path);
  if (!parent) co_return fail(FsError::invalid_argument(std::string(invalid::kNoParent)));
  const std::optional<std::string_view> name = file_name_of(path);
  if (!name) co_return fail(FsError::invalid_argument(std::string(invalid::kNoFileName)));
  if (FsResult<void> valid = check_name(*name); !valid) co_return fail(std::move(valid.error()));
  // The whole path, not only its parent: nothing is made at a path the service would refuse.
  if (FsResult<std::vector<std::string_view>> names = normalize_path(path); names) {
    if (FsResult<void> length = check_path_length(*names); !length) co_return fail(std::move(length.error()));
  }
  std::string parent_path(*parent);
  std::string file_name(*name);
  FsResult<Resolved> dir = co_await resolve(parent_path);
  if (!dir) co_return fail(std::move(dir.error()));
  // Names are made, moved and removed only in a directory: the engine would keep a local
  // directory made under a file where nothing lists it.
  if (dir->attr.itype != ll::InodeType::kDirectory) co_return fail(FsError::not_directory(std::move(parent_path)));
  co_return ResolvedParent{std::move(dir->inode), dir->attr, std::move(file_name)};
}

}  // namespace kivo::core::fs
