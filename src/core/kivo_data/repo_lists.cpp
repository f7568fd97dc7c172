// KivoData: organisation repository lists, fetched page by page and cached for 300 seconds.
#include "client/repos.hpp"
#include "core/kivo_data/data_internal.hpp"
#include "core/kivo_data/kivo_data.hpp"

namespace kivo::core {

using platform::Unexpected;
using platform::tracing::Level;

// Builds a fresh listing client from the organisation's settings and drains its page stream into
// one list. The first failed item ends the fetch, and entries gathered so far are dropped.
rt::Task<DataResult<std::shared_ptr<const RepoList>>> KivoData::fetch_org_repos(std::string org) {
  auto service = orgs_.client(org);
  // The client lookup's error is passed on unchanged.
  if (!service) co_return Unexpected(std::move(service.error()));
  // A copy of the settings: no registry entry is held while the pages are fetched.
  client::ReposClient lister((*service)->config(), (*service)->retry_config(), org);
  auto stream = lister.list(std::nullopt);
  RepoList list;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      const client::RestError& e = item->error();
      const auto* c = std::get_if<client::RestClientError>(&e.detail);
      // A 404 from the service means the organisation itself is missing; every other failure is
      // reported as a list-repos SDK error.
      if (c && c->status == 404) co_return Unexpected(DataError::org_not_found(org));
      co_return Unexpected(DataError::sdk(sdk_op::kListRepos, org, std::move(item->error())));
    }
    list.push_back(RepoRef{std::move((*item)->name), std::move((*item)->default_bookmark)});
  }
  co_return std::make_shared<const RepoList>(std::move(list));
}

// Concurrent first callers for one organisation share a single fetch through `repo_list_fetches_`.
// A failed fetch is never cached, so the next call tries the service again.
rt::Task<DataResult<std::shared_ptr<const RepoList>>> KivoData::cached_repo_list(const std::string& org) {
  if (auto hit = repo_list_cache_.get(org)) co_return hit;
  auto fetch = [this, &org]() -> rt::Task<DataResult<std::shared_ptr<const RepoList>>> {
    // A fetch that ended just before this one started has filled the cache.
    if (auto hit = repo_list_cache_.get(org)) co_return hit;
    auto fetched = co_await fetch_org_repos(org);
    // Only a successful list is cached; failures are returned to the callers without being stored.
    if (fetched) repo_list_cache_.insert(org, *fetched);
    co_return fetched;
  };
  co_return co_await repo_list_fetches_.run(org, fetch);
}

rt::Task<DataResult<RepoRef>> KivoData::get_repo(std::string org, std::string name) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::get_repo", {"org", org}, {"name", name});
  auto list = co_await cached_repo_list(org);
  if (!list) co_return fail(span, std::move(list.error()));
  // Linear scan by name; the first entry with that name is the one returned.
  for (const RepoRef& r : **list) {
    if (r.name == name) co_return r;
  }
  co_return fail(span, DataError::repo_not_found(org, name));
}

rt::Task<DataResult<RepoList>> KivoData::ls_repos(std::string org) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::ls_repos", {"org", org});
  auto list = co_await cached_repo_list(org);
  if (!list) co_return fail(span, std::move(list.error()));
  // Callers get their own copy, so the shared cached list is never changed through it.
  co_return RepoList(**list);
}

// Never waits: nullopt means the organisation's list is not cached yet, and the caller must use
// the awaiting `get_repo` instead.
std::optional<DataResult<RepoRef>> KivoData::get_repo_now(std::string_view org, std::string_view name) {
  std::shared_ptr<const RepoList> list = repo_list_cache_.get(org);
  if (!list) return std::nullopt;
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::get_repo", {"org", org}, {"name", name});
  for (const RepoRef& r : *list) {
    if (r.name == name) return DataResult<RepoRef>(r);
  }
  return fail(span, DataError::repo_not_found(std::string(org), std::string(name)));
}

}  // namespace kivo::core
