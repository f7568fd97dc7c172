// KivoData: construction, organisations, repository state and write access.
#include "core/kivo_data/kivo_data.hpp"

#include <atomic>
#include <utility>

#include "client/repo.hpp"
#include "client/vcs.hpp"
#include "client/wire_ids.hpp"
#include "core/kivo_data/conflict_count.hpp"
#include "core/kivo_data/data_internal.hpp"

namespace kivo::core {

using platform::Unexpected;
using platform::tracing::Level;

// Builds the path-to-sides map that store_conflicts keeps, turning each conflict's added and
// removed object ids from their wire form into blob ids; an empty conflict list gives an empty
// map.
ConflictMap conflict_map_of(const std::vector<vcs::ConflictInfo>& conflicts) {
  ConflictMap map;
  for (const vcs::ConflictInfo& c : conflicts) {
    ConflictSides sides;
    sides.adds.reserve(c.adds_size());
    for (const auto& oid : c.adds()) sides.adds.push_back(client::from_wire<client::BlobId>(oid));
    sides.removes.reserve(c.removes_size());
    for (const auto& oid : c.removes()) sides.removes.push_back(client::from_wire<client::BlobId>(oid));
    map.insert_or_assign(c.path(), std::move(sides));  // a later entry of one path wins
  }
  return map;
}

// Takes the options by reference because it moves the clock out of them; without a clock the
// repository-list cache ages its entries by the shared system clock.
KivoData::KivoData(Private, KivoDataOptions& options, CacheBundle::Built built,
                   std::shared_ptr<CacheMetricsStore> metrics, GlobalIgnore global)
    : repo_list_cache_(std::chrono::seconds(300),
                       options.clock ? std::move(options.clock) : platform::SystemClock::shared()),
      global_ignore_(std::move(global)),
      bundle_(std::move(built.bundle)),
      blob_disk_bytes_(built.blobs_disk_capacity),
      total_disk_bytes_(built.total_disk_capacity),
      disk_root_(std::move(built.disk_root)),
      metrics_(std::move(metrics)),
      access_mode_(options.access_mode) {}

rt::Task<DataResult<std::shared_ptr<KivoData>>> KivoData::create(KivoDataOptions options) {
  auto metrics = std::make_shared<CacheMetricsStore>();
  // A test may pass its own registry; otherwise the bundle is registered in the process-wide one.
  CacheRegistry& registry = options.registry ? *options.registry : CacheRegistry::global();
  auto built = co_await CacheBundle::build(options.memory, options.disk, metrics, registry,
                                           platform::tracing_events(std::string(kDataTarget)));
  // A bundle that fails to build ends creation with its error, before any ignore rules are read.
  if (!built) co_return Unexpected(std::move(built.error()));

  IgnoreEnvironment env = options.ignore_environment ? *options.ignore_environment : IgnoreEnvironment::system();
  // The rules file is small and read once; it is read here rather than on the blocking pool.
  GlobalIgnore global = load_global_ignore(env);

  co_return std::make_shared<KivoData>(Private{}, options, std::move(*built), std::move(metrics), std::move(global));
}

// The registry opens this operation's span ("KivoData::add_org_sync").
void KivoData::add_org_sync(std::string name, std::shared_ptr<client::ServiceClient> client, MountSpec mount) {
  orgs_.add_org_sync(std::move(name), std::move(client), std::move(mount));
}

bool KivoData::is_repo_mounted(std::string_view org, std::string_view repo) const {
  return orgs_.is_repo_mounted(org, repo);
}

// Copies the shared parts out of the concurrent map, so callers may move from the result without
// touching the stored state.
DataResult<RepoState> KivoData::repo_state(std::string_view org, std::string_view repo) const {
  auto found = repo_states_.get(RepoKey{std::string(org), std::string(repo)});
  // Reached for any repository whose ensure_repo_state has not yet succeeded.
  if (!found) return Unexpected(DataError::internal("repo state not initialized"));
  return std::move(*found);
}

namespace {
// At least the number of repositories, over every engine of the process, whose stored conflicts
// are not empty (see conflict_count.hpp).
std::atomic<std::size_t> g_conflicted_repos{0};
}  // namespace

// Keeps g_conflicted_repos at or above the number of repositories with non-empty conflicts: the
// count rises before the new map is visible and falls only after the old one is replaced.
// Non-empty over non-empty gives +1 then -1, so there is no net change.
void KivoData::store_conflicts(const std::string& org, const std::string& repo, ConflictMap map) {
  if (!map.empty()) g_conflicted_repos.fetch_add(1, std::memory_order_acq_rel);
  std::optional<std::shared_ptr<const ConflictMap>> previous =
      conflict_maps_.insert(sdk_resource::repo(org, repo), std::make_shared<const ConflictMap>(std::move(map)));
  if (previous && *previous && !(*previous)->empty()) g_conflicted_repos.fetch_sub(1, std::memory_order_acq_rel);
}

// Because the count never falls below the true number, zero proves that no repository in the
// process has conflicts.
bool may_have_conflicts() noexcept { return g_conflicted_repos.load(std::memory_order_acquire) != 0; }

std::shared_ptr<const ConflictMap> KivoData::conflict_map(std::string_view org, std::string_view repo) const {
  auto found = conflict_maps_.get(sdk_resource::repo(org, repo));
  // Null when the repository never had conflicts stored, which differs from a stored empty map.
  return found ? *found : nullptr;
}

namespace {

// Only a REST client error with status 404 counts; transport or other failures are reported as SDK
// errors by the caller.
bool is_not_found(const client::RestError& e) {
  const auto* c = std::get_if<client::RestClientError>(&e.detail);
  return c && c->status == 404;
}

}  // namespace

rt::Task<DataResult<void>> KivoData::ensure_repo_state(std::string org, std::string repo,
                                                       client::Revision from_revision) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::ensure_repo_state", {"org", org}, {"repo", repo},
            {"from_revision", client::debug_string(from_revision)});
  RepoKey key{org, repo};
  // Fast path: an open repository needs no flight, and from_revision is ignored.
  if (repo_states_.contains(key)) co_return DataResult<void>{};
  auto open = [&]() { return open_repo_state(span, org, repo, from_revision); };
  // Concurrent callers for the same key wait on the single opening and get its result, failures
  // included.
  co_return co_await openings_.run(std::move(key), open);
}

rt::Task<DataResult<void>> KivoData::open_repo_state(const platform::tracing::Span& span, const std::string& org,
                                                     const std::string& repo, const client::Revision& from_revision) {
  RepoKey key{org, repo};
  // An opening that ended just before this one started.
  if (repo_states_.contains(key)) co_return DataResult<void>{};

  // An organisation not registered fails here, before any request is made.
  auto service = orgs_.client(org);
  if (!service) co_return fail(span, std::move(service.error()));

  const client::ApiConfiguration& api = (*service)->config();
  client::RepoClient records(api, (*service)->retry_config(), org, repo);
  auto record = co_await records.get();
  if (!record) {
    // A missing repository becomes RepoNotFound; every other failure of the record read is wrapped
    // with the repository as its resource.
    if (is_not_found(record.error())) co_return fail(span, DataError::repo_not_found(org, repo));
    co_return fail(span, DataError::sdk(sdk_op::kVcsChannel, sdk_resource::repo(org, repo), std::move(record.error())));
  }

  std::optional<client::SecretText> key_text = api.bearer_access_token;
  auto client = client::VcsClient::create(**service, key_text, record->id, (*service)->retry_config());

  // The starting change is read once: for a change revision it is the resolution itself, for a
  // bookmark it follows the reference. Its conflicts are what a conflicted file shows at once.
  client::ResolvedRevision resolved;
  client::ChangeWithConflicts change;
  // A change revision is fetched directly and its current commit taken from it. Any other revision
  // is first resolved, then its change is read for its conflicts. The two paths report failures
  // under different operation names.
  if (const auto* wanted = std::get_if<client::Revision::Change>(&from_revision.value)) {
    auto got = co_await client->get_change(wanted->id);
    if (!got) {
      co_return fail(span, DataError::sdk(sdk_op::kResolveRev, sdk_resource::revision_in(from_revision, org, repo),
                                          std::move(got.error())));
    }
    auto commit = client::current_commit_of(got->change);
    if (!commit) {
      co_return fail(span, DataError::sdk(sdk_op::kResolveRev, sdk_resource::revision_in(from_revision, org, repo),
                                          std::move(commit.error())));
    }
    resolved = client::ResolvedRevision{wanted->id, *commit};
    change = std::move(*got);
  } else {
    auto res = co_await client->resolve_rev(from_revision);
    if (!res) {
      co_return fail(span, DataError::sdk(sdk_op::kResolveRev, sdk_resource::revision_in(from_revision, org, repo),
                                          std::move(res.error())));
    }
    resolved = *res;
    auto got = co_await client->get_change(resolved.change_id);
    if (!got) {
      co_return fail(span, DataError::sdk(sdk_op::kGetChange, sdk_resource::change_in(resolved.change_id, org, repo),
                                          std::move(got.error())));
    }
    change = std::move(*got);
  }

  // A fresh state starts with no working change, at the resolved change and commit.
  auto cell = std::make_shared<RevisionCell>(CurrentRevision{false, resolved.change_id, resolved.commit_id});
  // Held until the conflicts are stored, so that a switch of the new state (which takes the
  // exclusive side) cannot store its own conflicts first and be overwritten by these. A fresh
  // lock grants it at once.
  std::optional<rt::WriteGuard> exclusive = cell->lock.try_write();
  // When another opening stored a state first, get_or_insert returns that one, and pointer
  // identity of the cell tells which opening won.
  RepoState kept = repo_states_.get_or_insert(key, RepoState{client, cell});
  // Only the builder whose state was kept records its conflicts; one that lost the race must not
  // overwrite what the winner stored.
  if (kept.current == cell) store_conflicts(org, repo, conflict_map_of(change.conflicts));
  co_return DataResult<void>{};
}

rt::Task<DataResult<client::TreeId>> KivoData::resolve_root_tree(std::string org, std::string repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::resolve_root_tree", {"org", org}, {"repo", repo});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  // Copies the revision under a read of the lock, so a switch in progress is waited for rather
  // than seen half done.
  const CurrentRevision current = co_await state->current->read();
  co_return co_await root_tree_of(span, *state, org, repo, current.commit_id);
}

rt::Task<DataResult<client::TreeId>> KivoData::resolve_root_tree(std::string org, std::string repo,
                                                                 const WriteHandle& held) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::resolve_root_tree", {"org", org}, {"repo", repo});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  // The handle must guard this repository's revision cell; a handle from another repository would
  // give the wrong commit.
  if (!held.guards(*state->current)) co_return fail(span, DataError::internal("write handle of another repository"));
  co_return co_await root_tree_of(span, *state, org, repo, held.current().commit_id);
}

rt::Task<DataResult<client::TreeId>> KivoData::latest_root_tree(std::string org, std::string repo,
                                                                const WriteHandle& held) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::latest_root_tree", {"org", org}, {"repo", repo});
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  if (!held.guards(*state->current)) co_return fail(span, DataError::internal("write handle of another repository"));
  const CurrentRevision current = held.current();
  client::CommitId commit = current.commit_id;
  // Only a working change can have gained commits on the service since the handle read the
  // revision. Otherwise the revision's commit is already the newest.
  if (current.has_working_change) {
    auto got = co_await state->client->get_change(current.change_id);
    if (!got) {
      co_return fail(span, DataError::sdk(sdk_op::kGetChange, sdk_resource::change_in(current.change_id, org, repo),
                                          std::move(got.error())));
    }
    auto newest = client::current_commit_of(got->change);
    if (!newest) {
      co_return fail(span, DataError::sdk(sdk_op::kGetChange, sdk_resource::change_in(current.change_id, org, repo),
                                          std::move(newest.error())));
    }
    commit = *newest;
  }
  co_return co_await root_tree_of(span, *state, org, repo, commit);
}

rt::Task<DataResult<client::TreeId>> KivoData::root_tree_of(const platform::tracing::Span& span, const RepoState& state,
                                                            const std::string& org, const std::string& repo,
                                                            client::CommitId commit_id) {
  // The memoised answer avoids both the flight and the request.
  if (auto known = root_trees_.get(commit_id)) co_return *known;
  // Callers asking for the same commit at once share one GetCommit.
  auto read_back = [&]() -> rt::Task<DataResult<client::TreeId>> {
    // Checked again because a flight that finished between the first look-up and joining may
    // already have stored the tree.
    if (auto known = root_trees_.get(commit_id)) co_return *known;
    auto commit = co_await state.client->get_commit(commit_id);
    if (!commit) {
      co_return fail(span, DataError::sdk(sdk_op::kGetCommit, sdk_resource::object_in(commit_id, org, repo),
                                          std::move(commit.error())));
    }
    // A commit without a tree id is an internal fault, and nothing is memoised for it.
    if (!commit->has_tree_oid()) co_return fail(span, DataError::internal("commit has no tree OID"));
    auto tree = client::from_wire<client::TreeId>(commit->tree_oid());
    // Stored before returning, so later callers for this commit take the fast path in
    // root_tree_of.
    root_trees_.insert(commit_id, tree);
    co_return tree;
  };
  co_return co_await commit_reads_.run(commit_id, read_back);
}

rt::Task<DataResult<WriteHandle>> KivoData::writeable(std::string org, std::string repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::writeable", {"org", org}, {"repo", repo});
  // Because this check comes first, even a repository that was never opened answers ReadOnly on a
  // read-only mount.
  if (access_mode_ == client::AccessMode::kReadOnly) co_return fail(span, DataError::read_only());
  auto state = repo_state(org, repo);
  if (!state) co_return fail(span, std::move(state.error()));
  // Waits while another handle holds the upgradable side, so at most one writer or switcher per
  // repository holds a handle at a time.
  rt::UpgradableGuard guard = co_await state->current->lock.upgradable_read();
  // The moved-from state is this call's copy; the stored state keeps its client and cell.
  co_return WriteHandle(std::move(state->client), std::move(state->current), std::move(guard));
}

std::optional<client::TreeId> KivoData::root_tree_now(std::string_view org, std::string_view repo) const {
  std::optional<RepoState> state = repo_states_.get(RepoKey{std::string(org), std::string(repo)});
  if (!state) return std::nullopt;  // not open yet
  std::optional<client::CommitId> commit;
  // The read guard lives only for this statement: the commit id is copied while the lock is held,
  // and the guard is released straight after.
  if (std::optional<rt::ReadGuard> reading = state->current->lock.try_read()) commit = state->current->value.commit_id;
  if (!commit) return std::nullopt;  // a switch holds the revision, or a writer waits for it
  std::optional<client::TreeId> tree = root_trees_.get(*commit);
  // The span is opened only on success, so a warm answer leaves the same trace as
  // resolve_root_tree, while a miss leaves none.
  if (tree) {
    KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::resolve_root_tree", {"org", org}, {"repo", repo});
  }
  return tree;
}

}  // namespace kivo::core
