// KivoData: the repository data layer of one filesystem.
//
// The single object through which the inode engine reaches organisations, repositories, their
// current revisions, tree listings, blob contents, changes, bookmarks and ignore decisions. It
// owns the organisation registry, the repository states, the repository-list cache (300 s), the
// per-repository ignore trackers, the conflicts of each repository's current change, and the
// trees and blobs caches (its bundle in the process-wide cache registry, withdrawn when the
// object goes). docs/data_layer.md states its invariants: which lock guards what, the lock
// order, and what is cached where.
//
// Built once per filesystem by `KivoData::create` and held through std::shared_ptr by the
// engine and the prefetcher (prefetch walks hold it weakly). Thread-safe: every map is
// concurrent; the only lock held across a wait is a repository's current-revision lock (by a
// write handle or a change switch). Calls the service client (gRPC and REST), the caches, the
// gitignore matcher and the runtime's lock; nothing above it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ids.hpp"
#include "client/service_client.hpp"
#include "client/types.hpp"
#include "core/kivo_data/ignore_rules.hpp"
#include "core/kivo_data/ignore_tracker.hpp"
#include "core/kivo_data/cache/bundle.hpp"
#include "core/kivo_data/cache/metrics.hpp"
#include "core/kivo_data/cache/registry.hpp"
#include "core/kivo_data/error.hpp"
#include "core/kivo_data/org_registry.hpp"
#include "core/kivo_data/single_flight.hpp"
#include "core/kivo_data/types.hpp"
#include "core/kivo_data/write_handle.hpp"
#include "core/kivo_data/kv_cache.hpp"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/bytes/shared_bytes.hpp"
#include "platform/clock.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

template <class T>
using DataResult = platform::Expected<T, DataError>;

// How a data layer is built. Only the first three come from the engine's configuration; the
// rest are seams for tests (defaults: the process-wide registry, the real home directory and
// file system, the steady clock).
struct KivoDataOptions {
  CacheMemoryConfig memory = CacheMemoryConfig::automatic();
  DiskCacheConfig disk = DiskCacheConfig::disabled();
  client::AccessMode access_mode = client::AccessMode::kReadWrite;
  CacheRegistry* registry = nullptr;
  std::optional<IgnoreEnvironment> ignore_environment;
  std::shared_ptr<platform::Clock> clock;  // ages of the cached repository lists
};

class KivoData : public std::enable_shared_from_this<KivoData> {
 public:
  // Registers the cache bundle, builds both caches, loads the global ignore rules. A cache that
  // fails to build is returned as its error, with the registration withdrawn. No network.
  static rt::Task<DataResult<std::shared_ptr<KivoData>>> create(KivoDataOptions options);

  KivoData(const KivoData&) = delete;
  KivoData& operator=(const KivoData&) = delete;

  // ---- organisations ----
  void add_org_sync(std::string name, std::shared_ptr<client::ServiceClient> client, MountSpec mount);
  bool is_repo_mounted(std::string_view org, std::string_view repo) const;

  // ---- repository state and write access ----
  // Opens the repository at `from_revision` unless it already has a state (then nothing is
  // asked and `from_revision` is ignored). Also records the conflicts of the starting change.
  // Callers that arrive while the repository is being opened wait for that opening and share
  // its outcome (a failure too; the next call after it opens again).
  rt::Task<DataResult<void>> ensure_repo_state(std::string org, std::string repo, client::Revision from_revision);
  // The repository's state (shared parts), or the internal fault "repo state not initialized".
  DataResult<RepoState> repo_state(std::string_view org, std::string_view repo) const;
  // The root tree of the current commit. Commits are immutable, so commit -> tree is memoised.
  rt::Task<DataResult<client::TreeId>> resolve_root_tree(std::string org, std::string repo);
  // Remembers the root tree of a commit just made (a snapshot read it back), so that the next
  // resolve_root_tree of that commit asks nothing.
  void note_root_tree(const client::CommitId& commit, const client::TreeId& tree) { root_trees_.insert(commit, tree); }
  // The same for the holder of the repository's write handle: the commit is the one `held`
  // holds, read through the handle without taking the lock, so it is safe while the handle is
  // upgraded. `held` must stay alive until the call returns and must be this repository's
  // (else the internal fault "write handle of another repository").
  rt::Task<DataResult<client::TreeId>> resolve_root_tree(std::string org, std::string repo, const WriteHandle& held);
  // The root tree of what the service holds now for the holder of `held`: when the revision
  // names a working change, that change's newest commit as the service answers it (another
  // connection writing into the same change may have committed since; one GetChange), else
  // the revision's commit, which a first write would fork from. Same rules for `held`.
  rt::Task<DataResult<client::TreeId>> latest_root_tree(std::string org, std::string repo, const WriteHandle& held);
  // The repository's write handle: ReadOnly on a read-only mount (before anything else), else
  // waits for the upgradable side of the repository's lock.
  rt::Task<DataResult<WriteHandle>> writeable(std::string org, std::string repo);

  // ---- tree listings and blob reads ----
  // Misses of one tree or blob id share one download, whichever repository and caller asked
  // (the fetch of a flight in the hybrid cache); a failed download is handed to the callers of
  // the repository that made it, and a caller of another repository downloads for itself.
  // Cancelling the last caller waiting for a download cancels the download.
  //
  // The tree's entries (a copy of the cached listing).
  rt::Task<DataResult<TreeListing>> list_tree(std::string org, std::string repo, client::TreeId tree_id);
  // The same listing, shared with the trees cache (no copy).
  rt::Task<DataResult<std::shared_ptr<const TreeListing>>> list_tree_shared(std::string org, std::string repo,
                                                                            client::TreeId tree_id);
  // Bytes [offset, end) of the blob, end = min(offset + length, size); length 0 reads to the end;
  // past the end gives fewer bytes or none. The whole blob is downloaded and cached on a miss.
  // The result is a copy of those bytes (the one copy between the download and the caller).
  rt::Task<DataResult<std::string>> read_blob(std::string org, std::string repo, client::BlobId blob_id,
                                               std::uint64_t offset, std::uint64_t length);
  // The same bytes without a copy: a view of the cached blob that keeps it alive while held
  // (also after the cache let it go). Same results, errors and spans as read_blob.
  // `blob_size` is the size the listing gives (0: not known): a download takes that much at
  // once and, for a read of the whole blob, in storage the program lends (platform::lend_storage,
  // asked on the calling thread) where it lends some, so the reader may take the bytes as they
  // are.
  rt::Task<DataResult<platform::SharedBytes>> read_blob_shared(std::string org, std::string repo,
                                                               client::BlobId blob_id, std::uint64_t offset,
                                                               std::uint64_t length, std::uint64_t blob_size = 0);
  // Puts the blob into the blobs cache unless it is there: the downloaded length (also when
  // the download was another caller's, joined because the cache lacked the blob), or nothing
  // when it was cached already.
  rt::Task<DataResult<std::optional<std::uint64_t>>> prefetch_blob(std::string org, std::string repo,
                                                                    client::BlobId blob_id);

  // ---- ignore rules ----
  // Loads the directory's ".gitignore" and ".kivoignore" once per tracker. A rule file that cannot
  // be read leaves the directory unprobed and is the answer: nothing may be decided about the
  // directory's entries without its rules.
  rt::Task<DataResult<void>> probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                TreeListing entries);
  // Whether the repository's tracker has loaded the directory's rule files already (so a probe
  // would do nothing). Never waits.
  bool ignore_files_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const;
  // Whether the path is ignored; false for a repository without a tracker. Never waits.
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const;
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  // The repository's tracker as it is (null before its first probe): for a caller asking it
  // several questions at once (is_probed, is_ignored) without finding it each time.
  std::shared_ptr<IgnoreTracker> ignore_tracker(std::string_view org, std::string_view repo) const;
  std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org, std::string_view repo);

  // ---- changes and bookmarks ----
  // Switches the repository to `rev` under the exclusive side of its lock; returns the change id.
  rt::Task<DataResult<client::ChangeId>> edit_change(std::string org, std::string repo, client::Revision rev);
  // The engine's road through a switch: it takes the repository's gate for a switch, switches
  // under it, and brings its own state in line before it lets readers of the revision in.
  // The gate: the upgradable side of the repository's lock, whatever the access mode (a switch
  // needs no write access). Waits while another handle is held.
  rt::Task<DataResult<WriteHandle>> lock_for_switch(std::string org, std::string repo);
  // `edit_change`'s work under `held` (taken by lock_for_switch or writeable for this
  // repository): upgrades it, switches, and on success keeps the exclusive side, so the caller
  // decides when readers see the new revision. On failure nothing changed and the handle is
  // upgradable again. "write handle of another repository" for a handle of another repository.
  rt::Task<DataResult<client::ChangeId>> switch_to(WriteHandle& held, std::string org, std::string repo,
                                                   client::Revision rev);
  // Reads the conflicts of `change` from the service and makes them the repository's (replacing
  // those of the revision before). For the holder of `held` after it switched the repository to
  // `change`. On failure the repository's conflicts are emptied (the previous revision's must not
  // show) and the error is returned.
  rt::Task<DataResult<void>> learn_conflicts(const WriteHandle& held, std::string org, std::string repo,
                                             client::ChangeId change);
  // At most `take` changes reachable from `from`, newest first; no page beyond the last taken.
  rt::Task<DataResult<std::vector<ChangeListing>>> list_changes(std::string org, std::string repo,
                                                                 client::CommitId from, std::uint64_t take);
  rt::Task<DataResult<std::vector<std::string>>> list_bookmarks(std::string org, std::string repo);
  // The conflicts of the repository's current change as last learned (at open or switch); null
  // when none were recorded.
  std::shared_ptr<const ConflictMap> conflict_map(std::string_view org, std::string_view repo) const;

  // ---- organisation repository lists ----
  rt::Task<DataResult<std::shared_ptr<const RepoList>>> fetch_org_repos(std::string org);
  rt::Task<DataResult<RepoRef>> get_repo(std::string org, std::string name);
  rt::Task<DataResult<RepoList>> ls_repos(std::string org);

  // ---- warm answers ----
  // What get_repo answers when the organisation's repository list is cached (the record, or
  // RepoNotFound), with the same span; nothing when the list would have to be fetched.
  std::optional<DataResult<RepoRef>> get_repo_now(std::string_view org, std::string_view name);
  // The root tree of the repository's current commit when nothing has to be waited for: the
  // repository is open (ensure_repo_state would ask nothing), its revision lock grants a read
  // at once and the commit's tree is known. Nothing otherwise: then ensure_repo_state and
  // resolve_root_tree are the way. Same span as resolve_root_tree.
  std::optional<client::TreeId> root_tree_now(std::string_view org, std::string_view repo) const;

  // ---- what the engine reads ----
  client::AccessMode access_mode() const { return access_mode_; }
  const std::shared_ptr<TreesCache>& trees() const { return bundle_->trees(); }
  const std::shared_ptr<BlobsCache>& blobs() const { return bundle_->blobs(); }
  std::uint64_t bundle_id() const { return bundle_->bundle_id(); }
  std::uint64_t blob_disk_bytes() const { return blob_disk_bytes_; }
  std::uint64_t total_disk_bytes() const { return total_disk_bytes_; }
  // The disk cache directory, checked and held open (null without a disk cache): the engine's
  // other stores in it are opened relative to it.
  const std::shared_ptr<const platform::DirHandle>& disk_root() const { return disk_root_; }
  bool global_ignore_from_disk() const { return global_ignore_.from_disk; }
  std::size_t global_ignore_rule_count() const { return global_ignore_.rule_count; }
  const std::shared_ptr<CacheMetricsStore>& metrics() const { return metrics_; }

  // At most this many blobs read in part are held for the next range, and together no more
  // bytes than the blobs cache's memory capacity, reserved out of it (see docs/data_layer.md).
  static constexpr std::size_t kPartialBlobsHeld = 4;
  std::size_t partial_blobs_held() const;
  std::uint64_t partial_bytes_held() const;

 private:
  using BlobPtr = std::shared_ptr<const platform::ByteBuffer>;
  struct Private {};

 public:
  KivoData(Private, KivoDataOptions& options, CacheBundle::Built built, std::shared_ptr<CacheMetricsStore> metrics,
           GlobalIgnore global);

 private:
  // The blob from the blobs cache, or null.
  rt::Task<BlobPtr> cached_blob(const client::BlobId& id);
  // After a miss: the whole blob, downloaded (or the download in flight joined) and cached.
  rt::Task<DataResult<BlobPtr>> fetch_blob(const std::string& org, const std::string& repo,
                                           const client::BlobId& id, std::uint64_t blob_size = 0,
                                           std::optional<platform::LentStorage> storage = std::nullopt);
  // Keeps a blob read in ranges at hand for the next range; lets it go once the reader is done.
  enum class ReadEnd { Before, AtEnd, Done };
  void note_partial_read(const client::BlobId& id, const BlobPtr& blob, ReadEnd end);
  BlobPtr held_blob(const client::BlobId& id) const;
  // The organisation's repository list from the cache, else fetched (one fetch at a time per
  // organisation, shared by the callers meanwhile) and cached.
  rt::Task<DataResult<std::shared_ptr<const RepoList>>> cached_repo_list(const std::string& org);
  // The opening behind ensure_repo_state: the repository's record, its client, the starting
  // revision and its conflicts, stored as the repository's state.
  rt::Task<DataResult<void>> open_repo_state(const platform::tracing::Span& span, const std::string& org,
                                             const std::string& repo, const client::Revision& from_revision);
  // The root tree of `commit` (memoised), asking the repository's client on a miss.
  rt::Task<DataResult<client::TreeId>> root_tree_of(const platform::tracing::Span& span, const RepoState& state,
                                                   const std::string& org, const std::string& repo,
                                                   client::CommitId commit);
  void store_conflicts(const std::string& org, const std::string& repo, ConflictMap map);
  // The switch of `edit_change`, for a caller holding the exclusive side of `state`'s lock:
  // resolves `rev`, reads its change, then stores the conflicts, the op id and the revision.
  rt::Task<DataResult<client::ChangeId>> switch_exclusive(const platform::tracing::Span& span, const RepoState& state,
                                                          const std::string& org, const std::string& repo,
                                                          const client::Revision& rev);

  OrgRegistry orgs_;
  KvCache<std::string, RepoList> repo_list_cache_;
  platform::ConcurrentMap<RepoKey, RepoState, RepoKeyHash> repo_states_;
  SingleFlight<RepoKey, DataResult<void>, RepoKeyHash> openings_;
  SingleFlight<std::string, DataResult<std::shared_ptr<const RepoList>>> repo_list_fetches_;
  platform::ConcurrentMap<RepoKey, std::shared_ptr<IgnoreTracker>, RepoKeyHash> ignore_trackers_;
  GlobalIgnore global_ignore_;
  std::unique_ptr<CacheBundle> bundle_;
  std::uint64_t blob_disk_bytes_ = 0;
  std::uint64_t total_disk_bytes_ = 0;
  std::shared_ptr<const platform::DirHandle> disk_root_;
  std::shared_ptr<CacheMetricsStore> metrics_;
  platform::ConcurrentMap<std::string, std::shared_ptr<const ConflictMap>> conflict_maps_;
  const client::AccessMode access_mode_;
  // commit -> root tree, learned by resolve_root_tree.
  platform::ConcurrentMap<client::CommitId, client::TreeId, ObjectIdHash> root_trees_;
  SingleFlight<client::CommitId, DataResult<client::TreeId>, ObjectIdHash> commit_reads_;
  // Blobs too heavy for the memory tier whose last read stopped before their end, newest
  // first: a file read in ranges is downloaded once. Each holds a reservation of its size in
  // the blobs cache's memory, so what is held here counts against the cache's budget.
  mutable std::mutex partial_mu_;
  struct HeldBlob {
    client::BlobId id;
    BlobPtr blob;
    bool finished;  // its last range was read
    BlobsCache::Reservation reservation;
  };
  std::deque<HeldBlob> partial_blobs_;
};

}  // namespace kivo::core
