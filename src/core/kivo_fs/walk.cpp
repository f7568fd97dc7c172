// The path walk and the three resolutions built on it.
#include <string>
#include <vector>

#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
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

// The engine's answer for a name already in its table, traced as its lookup span; nothing
// when only the engine's full lookup can answer.
std::optional<ll::EntryRef> warm_lookup(ll::KivoLL& engine, const ll::InodeRef& dir, std::string_view name) {
  KIVO_SPAN(span, platform::tracing::Level::Debug, ll::kLlTarget, "lookup", {"name", name}, {"parent_ino", dir.addr()});
  return engine.lookup_in_table(dir, name);
}

}  // namespace

Task<FsResult<Walked>> KivoFs::walk(std::string path, bool follow_final) {
  std::string current = path;
  std::uint32_t expansions = 0;  // over the whole walk, never reset by a restart
  for (;;) {
    FsResult<std::vector<std::string_view>> normalized = normalize_path(current);
    if (!normalized) co_return fail(std::move(normalized.error()));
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
      // A warm entry (in the engine's table) is answered at once, without a task of its own.
      ll::LlResult<ll::EntryRef> found;
      if (std::optional<ll::EntryRef> warm = warm_lookup(*ll_, here, names[i])) {
        found = std::move(*warm);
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
  if (!platform::validate_utf8(*name)) {
    co_return fail(FsError::invalid_argument(std::string(invalid::kComponentNotUtf8)));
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
