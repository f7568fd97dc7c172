#include "core/kivo_ll/tables/location.hpp"

#include <algorithm>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

std::string repo_key(std::string_view org, std::string_view repo) {
  std::string key;
  key.reserve(org.size() + 1 + repo.size());
  key.append(org).append("/").append(repo);
  return key;
}

std::string child_path(std::string_view parent_path, std::string_view name) {
  std::string path;
  path.reserve(parent_path.size() + 1 + name.size());
  path.append(parent_path);
  append_child_path(path, name);
  return path;
}

void append_child_path(std::string& path, std::string_view name) {
  if (!path.empty()) path += '/';
  path.append(name);
}

LlResult<ParentChain> walk_parent_chain(const KivoLL& engine, InodeNo addr, std::uint64_t span_id) {
  struct Up {
    std::string name;
    std::optional<InodeNo> parent;
  };
  ParentChain chain;  // links from the inode up, reversed at the end
  chain.links.reserve(8);  // deeper than most paths: one allocation
  InodeNo current = addr;
  for (std::uint32_t visited = 0; visited < MAX_PARENT_WALK_DEPTH; ++visited) {
    std::optional<Up> up = engine.itable().read(current, [](const Inode& i) { return Up{i.name, i.attr.parent}; });
    if (!up) {
      // The inode, or a directory above it, left the table under the caller: a switch or a
      // removal retired it (what was held is detached, what was not evicted), or nothing held
      // the record any more. Stale, like every operation on a retired inode: a caller by path
      // resolves its path again.
      return Unexpected(LlError::stale(addr));
    }
    if (!up->parent) return Unexpected(LlError::fault("walk-up reached None parent on repo-interior inode"));
    chain.links.push_back(ChainLink{current, std::move(up->name), *up->parent});
    if (std::optional<std::string> org = engine.org_map().name_of(*up->parent)) {
      // `current` is the repository root.
      chain.org = std::move(*org);
      std::reverse(chain.links.begin(), chain.links.end());
      return chain;
    }
    current = *up->parent;
  }
  tracing::event(Level::Debug, kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", {{"addr", addr}}, span_id);
  return Unexpected(LlError::internal("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(addr)));
}

LlResult<RepoLocation> KivoLL::resolve_repo_location(InodeNo addr) const {
  KIVO_SPAN(span, Level::Debug, kLlTarget, "KivoLL::resolve_repo_location", {"addr", addr});
  LlResult<ParentChain> chain = walk_parent_chain(*this, addr, span.id());
  if (!chain) return Unexpected(std::move(chain.error()));
  std::string path;
  for (std::size_t i = 1; i < chain->links.size(); ++i) append_child_path(path, chain->links[i].name);
  return RepoLocation{std::move(chain->org), std::move(chain->links.front().name), std::move(path)};
}

LlResult<OrgRepo> KivoLL::resolve_org_repo(InodeNo addr) const {
  KIVO_SPAN(span, Level::Debug, kLlTarget, "KivoLL::resolve_org_repo", {"addr", addr});
  // The walk of resolve_repo_location, without the path it would build.
  LlResult<ParentChain> chain = walk_parent_chain(*this, addr, span.id());
  if (!chain) return Unexpected(std::move(chain.error()));
  return OrgRepo{std::move(chain->org), std::move(chain->links.front().name)};
}

LlResult<std::string> KivoLL::repo_relative_path(InodeNo addr) const {
  LlResult<RepoLocation> location = resolve_repo_location(addr);
  if (!location) return Unexpected(std::move(location.error()));
  return std::move(location->path);
}

WallTime KivoLL::repo_time(std::string_view org, std::string_view repo) const {
  if (std::optional<WallTime> seen = repo_times_.get(repo_key(org, repo))) return *seen;
  return clock_->now_wall();
}

namespace {

// Loads the rule files of one stored directory, unless they are loaded already.
Task<LlResult<void>> probe_dir(KivoLL& engine, KivoData& data, std::string org, std::string repo, std::string path,
                               InodeNo dir) {
  if (data.ignore_files_probed(org, repo, path)) co_return LlResult<void>{};
  // Only a stored directory has ignore files to load; anything else leaves the rules as they are.
  std::optional<client::TreeId> tree = engine.itable().read(dir, [](const Inode& i) -> std::optional<client::TreeId> {
    const BackingOid* oid = i.backing.oid();
    if (oid == nullptr) return std::nullopt;
    if (const auto* t = std::get_if<BackingOid::Tree>(&oid->value)) return t->id;
    return std::nullopt;
  }).value_or(std::nullopt);
  if (!tree) co_return LlResult<void>{};
  DataResult<TreeListing> listing = co_await data.list_tree(org, repo, *tree);
  if (!listing) co_return LlResult<void>{};
  DataResult<void> probed =
      co_await data.probe_ignore_files(std::move(org), std::move(repo), std::move(path), std::move(*listing));
  if (!probed) co_return Unexpected(LlError::data(std::move(probed.error())));
  co_return LlResult<void>{};
}

}  // namespace

Task<LlResult<void>> KivoLL::ensure_parent_ignores(std::string org, std::string repo, std::string parent_path,
                                                   InodeNo dir) {
  tracing::Span span(Level::Debug, kLlTarget, "KivoLL::ensure_parent_ignores",
                     {{"org", org}, {"repo", repo}, {"parent_path", parent_path}});
  if (!data_) co_return LlResult<void>{};
  // The directories above are normally loaded by the lookups that reached this one; one whose
  // rule file could not be read then is still unprobed, and is loaded now, top down, so that the
  // decision below uses every rule that applies.
  // (A walk that fails leaves them as they are: the directory itself is still loaded.)
  if (LlResult<ParentChain> chain = walk_parent_chain(*this, dir, span.id())) {
    std::string path;  // the repository root's, then each directory's below it
    for (std::size_t i = 0; i + 1 < chain->links.size(); ++i) {
      if (i > 0) append_child_path(path, chain->links[i].name);
      // Nothing when loaded.
      if (LlResult<void> probed = co_await probe_dir(*this, *data_, org, repo, path, chain->links[i].addr); !probed)
        co_return probed;
    }
  }
  co_return co_await probe_dir(*this, *data_, std::move(org), std::move(repo), std::move(parent_path), dir);
}

Task<LlResult<void>> KivoLL::ensure_repo(std::string org, std::string repo) {
  if (!data_) co_return Unexpected(LlError::fault("engine has no data layer"));
  if (data_->repo_state(org, repo)) co_return LlResult<void>{};

  std::optional<client::Revision> revision;
  auto org_entry = std::find_if(config_.orgs.begin(), config_.orgs.end(), [&](const OrgConfig& o) { return o.name == org; });
  if (org_entry != config_.orgs.end()) {
    auto repo_entry = std::find_if(org_entry->repos.begin(), org_entry->repos.end(),
                                   [&](const auto& r) { return r.first == repo; });
    if (repo_entry != org_entry->repos.end()) revision = repo_entry->second;
  }
  if (!revision) {
    DataResult<RepoRef> record = co_await data_->get_repo(org, repo);
    if (!record) co_return Unexpected(LlError::data(std::move(record.error())));
    revision = client::Revision::bookmark(std::move(record->default_bookmark));
  }
  DataResult<void> opened = co_await data_->ensure_repo_state(std::move(org), std::move(repo), std::move(*revision));
  if (!opened) co_return Unexpected(LlError::data(std::move(opened.error())));
  co_return LlResult<void>{};
}

Task<LlResult<client::CommitId>> KivoLL::current_commit_oid(std::string org, std::string repo) {
  tracing::Span span(Level::Info, kLlTarget, "KivoLL::current_commit_oid", {{"org", org}, {"repo", repo}});
  if (!data_) co_return Unexpected(LlError::fault("engine has no data layer"));
  DataResult<RepoState> state = data_->repo_state(org, repo);
  if (!state) co_return Unexpected(LlError::data(std::move(state.error())));
  CurrentRevision current = co_await state->current->read();
  co_return current.commit_id;
}

}  // namespace kivo::core::ll
