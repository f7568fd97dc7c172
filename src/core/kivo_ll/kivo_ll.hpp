// KivoLL: the inode-level filesystem engine, shared by reference counting.
//
// One engine per mounted filesystem, built from an EngineConfig by `KivoLL::create`
// (construction.cpp). This header holds the engine object: its foundations (the inode table and
// counted handles with their release and eviction, the namespace state (tables/namespace_state.hpp:
// the stable numbers of names, their times, owed ids and hidden stored paths, changed only
// there and only in their repository's order), the organisation map, the two number counters, `synthetic_contents` (the bytes of inodes without a
// stored object), the local-only tree, the kernel-invalidation callback), every field the
// operations use, and every operation. Each operation family is defined in its own source file,
// in the room of this folder it belongs to (tables/, read/, mutations/, write_buffer/; named in
// the comment above its declarations); fields and declarations are grouped by the file that
// owns them, and only that file's owner changes its group.
//
// Ownership: the path filesystem (and through it the Python object) holds the engine by shared
// reference. InodeRefs, the write buffer and the sweeper reach it only weakly, so dropping the
// last shared reference ends it; that may happen on any thread, inside a handle's release or at
// the end of a flush. The engine owns its configuration, tables, the data layer handle, the
// conflicts cache handle, the local-only tree and its heap, the write buffer and the prefetcher.
// Its destructor releases them in the order docs/engine.md gives (write buffer first; inode
// table before the local-only heap unmaps).
//
// Locks and calls (docs/engine.md has the whole order):
// - Table accesses take one shard lock of that table for one read or update (see
//   tables/inode_table.hpp); `org_map` has a reader-writer lock taken for single reads. No lock of the
//   engine is held across a wait, while a record or backing is destroyed, or while the
//   invalidation callback runs.
// - Releasing a handle is synchronous and may run from any thread, in destructors: it takes the
//   org map's read lock, then one itable shard lock; on eviction, after those are released, it
//   removes the inode's `synthetic_contents` entry and its conflicts-cache entry and drops the
//   record (which may free local-only heap memory).
// - The invalidation callback is called synchronously in the calling task, one message at a
//   time, with no engine lock held.
// - The engine's asynchronous locks (mutations/locks.hpp) and the data layer's revision lock are the only
//   locks held across a wait.
// Calls: the data layer, the write buffer, the local-only tree, the conflicts cache, the
// prefetcher, tracing. Light header: no gRPC, no protobuf, Asio only through the task type.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "core/kivo_ll/engine_config.hpp"
#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "core/kivo_ll/mutations/locks.hpp"
#include "core/kivo_ll/tables/inode_table.hpp"
#include "core/kivo_ll/tables/namespace_state.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "platform/bytes/shared_bytes.hpp"
#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/rt/task.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::platform {
class ByteBuffer;
template <class K, class V, class Codec, class Hash>
class HybridCache;
}  // namespace kivo::platform

namespace kivo::core {
struct ConflictsCodec;
class KivoData;
class Prefetcher;
class WriteWal;
}  // namespace kivo::core

namespace kivo::platform::tracing {
class Span;
}  // namespace kivo::platform::tracing

namespace kivo::core::ll {

// The engine's conflicts cache (inode number -> conflict text); the same type as the data
// layer's core::ConflictsCache, named here without including the cache.
using EngineConflictsCache =
    platform::HybridCache<std::uint64_t, platform::ByteBuffer, core::ConflictsCodec, std::hash<std::uint64_t>>;

// Inode number -> the bytes of an inode with a Synthetic backing (links the engine made, local
// write buffers).
using SyntheticContents = platform::ConcurrentMap<InodeNo, std::string>;

// Repository key (org "/" repo) -> the time its root was first looked up.
using RepoTimes = platform::ConcurrentMap<std::string, WallTime, platform::SeededHash>;

// The sides of one conflicted file.
using ConflictSides = client::BackingOid::Conflict;

// The listing of one stored tree as the engine reads it, and the cache of them (tables/tree_index.hpp).
struct TreeIndex;
class TreeIndexCache;
// The engine's tree-index cache, as construction makes it (tables/tree_index.cpp).
std::shared_ptr<TreeIndexCache> make_tree_index_cache();

class KivoLL : public std::enable_shared_from_this<KivoLL> {
 public:
  // What an engine is assembled from. `create` fills every part; tests assemble engines without
  // a service from a few of them (absent parts are null, the configuration its default, the
  // clock the system's).
  struct Parts {
    EngineConfig config;
    std::shared_ptr<KivoData> data;
    std::unique_ptr<EphemeralHeap> ephemeral;
    std::shared_ptr<EngineConflictsCache> conflicts;
    std::shared_ptr<Prefetcher> prefetcher;
    std::shared_ptr<platform::Clock> clock;  // null: the system clocks
    InvalidationCallback invalidate;         // empty: none installed
  };

  static std::shared_ptr<KivoLL> assemble(Parts parts);
  ~KivoLL();
  KivoLL(const KivoLL&) = delete;
  KivoLL& operator=(const KivoLL&) = delete;

  // ================================================================================ foundations
  // ---- Numbers. Never reused, never returned.
  // The next inode number (the first is 1, the root).
  InodeNo take_addr() noexcept { return next_addr_.fetch_add(1); }
  // The next file-handle number (the first is 0).
  std::uint64_t take_fh() noexcept { return next_fh_.fetch_add(1); }

  // ---- Handles.
  // A handle on `addr`, counted when the inode is in the table (a missing one is no error).
  InodeRef inode_ref(InodeNo addr);
  // A handle on the root (span "root").
  InodeRef root();
  // A handle on `addr` that counts nothing: for an inode kept in the table by other handles
  // (see KeptInodes), or the root or an organisation.
  InodeRef uncounted_ref(InodeNo addr) { return InodeRef(weak_from_this(), addr, false); }
  // The handle of a count already taken on `addr` in the table (InodeTable's
  // insert_or_read_counted): its release gives that count back.
  InodeRef counted_ref(InodeNo addr) { return InodeRef(weak_from_this(), addr, true); }
  // A handle on the organisation's inode, or Data(OrgNotFound) for a name the engine lacks.
  LlResult<InodeRef> org_inode_ref(std::string_view org);

  // ---- Queries.
  // False for the root, an organisation and a repository root; true below, and for a number that
  // is not in the table.
  bool is_repo_interior(InodeNo addr) const;
  // The local-only node of a directory inode whose backing is LocalOnly; else null.
  std::shared_ptr<EphemeralNode> ephemeral_dir_node(InodeNo addr) const;
  // Every inode below any of `roots`, breadth first (see InodeTable::collect_below).
  std::vector<CollectedInode> itable_collect(std::span<const InodeNo> roots) const {
    return itable_.collect_below(roots);
  }

  // ---- Names. The numbers of names, the times operations gave them and the ids commits still
  // owe are kept by the namespace state (tables/namespace_state.hpp), the only code that
  // changes them, each change in its repository's order.
  // The number of (parent, name), given from the inode counter on first sight.
  InodeNo child_addr(InodeNo parent, std::string_view name) { return names_.number(parent, name); }
  // Read here; changed by the engine's own code only (EngineTables, tables/engine_tables.hpp).
  const NamespaceState& namespace_state() const noexcept { return names_; }

  // ---- Modification times. A repository's entries show the time it was first looked up
  // until an operation changes theirs (a create, a write or append, a truncation, a change of a
  // directory's entries). That time is kept by the entry's number, which its name keeps (a move
  // takes it along; a removal or a revision switch forgets it), so that the record a lookup or a
  // listing makes again after the last one was evicted (once written content is stored nothing
  // holds it) shows it too.
  void note_modified(InodeNo addr, WallTime when) { names_.note_modified(addr, when); }  // the last one holds
  // The time an operation gave `addr`, else `stamp` (its repository's time).
  WallTime shown_mtime(InodeNo addr, WallTime stamp) const { return names_.shown_mtime(addr, stamp); }

  // ---- Local-only tree. Its structure (which node is at which name) changes only through the
  // namespace state (local_dirs, put_local, take_local, ...); the tree is read here, and nodes
  // are made from its heap.
  EphemeralHeap* ephemeral() noexcept { return ephemeral_.get(); }

  // ---- Invalidation.
  bool has_invalidation() const noexcept { return static_cast<bool>(invalidate_); }
  // Sends one message to the callback, if one is installed. Call with no lock held.
  void invalidate(KernelInvalidation message) const;

  // ---- Tables. Read here; changed by the engine's own code only (EngineTables).
  const InodeTable& itable() const noexcept { return itable_; }
  OrgMap& org_map() noexcept { return org_map_; }
  const OrgMap& org_map() const noexcept { return org_map_; }
  SyntheticContents& synthetic_contents() noexcept { return synthetic_contents_; }
  const std::shared_ptr<EngineConflictsCache>& conflicts() const noexcept { return conflicts_; }

  // =============================================================== construction.cpp (engine)
  // Builds and starts an engine: the data layer, the root and organisation inodes, the
  // conflicts cache, the prefetcher, the local-only heap, the write buffer and its sweeper.
  // Sends nothing to the service. Span "new".
  static Task<LlResult<std::shared_ptr<KivoLL>>> create(EngineConfig config, InvalidationCallback invalidate = {},
                                                        EngineOptions options = {});
  // Deletes the chunk files of the write buffer's and the local-only tree's heaps and their
  // directories, whatever they hold (the process is ending: local state does not outlive it).
  // Mappings stay valid until the process ends; a heap can no longer grow afterwards.
  void remove_local_files();
  // Stores the write buffer; "file_wal already initialized" when one is stored already (the
  // offered one is dropped).
  LlResult<void> init_file_wal(std::shared_ptr<WriteWal> wal);
  // The write buffer. Panic "file_wal must be initialized in KivoLL::new" when none is stored.
  WriteWal& file_wal() const;
  // The write buffer, or null before it is stored.
  const std::shared_ptr<WriteWal>& file_wal_ptr() const noexcept { return file_wal_; }
  const EngineConfig& config() const noexcept { return config_; }
  const std::shared_ptr<KivoData>& data() const noexcept { return data_; }
  // Null when prefetching is disabled.
  const std::shared_ptr<Prefetcher>& prefetcher() const noexcept { return prefetcher_; }
  platform::Clock& clock() const noexcept { return *clock_; }

  // ==================================================== tables/location.cpp (repositories)
  // Synchronous walks over the inode table (walk_parent_chain, tables/location.hpp): at most
  // MAX_PARENT_WALK_DEPTH reads.
  // The inode's organisation, repository and repository-relative path. Span
  // "KivoLL::resolve_repo_location" {addr}.
  LlResult<RepoLocation> resolve_repo_location(InodeNo addr) const;
  // The same without the path. Span "KivoLL::resolve_org_repo" {addr}.
  LlResult<OrgRepo> resolve_org_repo(InodeNo addr) const;
  // The same, the path alone.
  LlResult<std::string> repo_relative_path(InodeNo addr) const;
  // The time shown on the repository's inodes: when its root was first looked up, else now
  // (not stored). Never fails.
  WallTime repo_time(std::string_view org, std::string_view repo) const;
  // Loads the ignore files of the directory `dir` (at `parent_path`) when it is a stored tree, and
  // of the directories above it not loaded yet. A rule file that cannot be read fails it with the
  // read's error: nothing below is decided without its rules (a directory that cannot be listed
  // is passed over, as before). Span "KivoLL::ensure_parent_ignores" {org, repo, parent_path}.
  Task<LlResult<void>> ensure_parent_ignores(std::string org, std::string repo, std::string parent_path, InodeNo dir);
  // Makes sure the data layer holds the repository's state (opening it at its configured
  // revision, else at its default bookmark). The mount filter is not consulted.
  Task<LlResult<void>> ensure_repo(std::string org, std::string repo);
  // The commit the repository shows now. Span "KivoLL::current_commit_oid" (INFO) {org, repo}.
  Task<LlResult<client::CommitId>> current_commit_oid(std::string org, std::string repo);
  // Repository key -> first-seen time; lookup inserts (keeping an existing value), nothing removes.
  RepoTimes& repo_times() noexcept { return repo_times_; }
  const RepoTimes& repo_times() const noexcept { return repo_times_; }

  // ====================================================== tables/tree_index.cpp (read side)
  // The listing of a stored tree, built once per tree id and shared.
  Task<LlResult<std::shared_ptr<const TreeIndex>>> tree_index(std::string org, std::string repo, client::TreeId tree);
  TreeIndexCache* tree_indexes() noexcept { return tree_indexes_.get(); }

  // ===================================================================== read side (read/)
  // Arguments passed by reference must outlive the await (callers co_await at once).
  // lookup.cpp
  Task<LlResult<EntryRef>> lookup(const InodeRef& parent, std::string name);
  // What `lookup` answers for an organisation under the root, or for a child inside a
  // repository that is in the table already (a warm entry: a pinned directory, a held file),
  // without waiting for anything; nothing otherwise (a name not looked up before or evicted, a
  // repository under its organisation, which lookup opens each time), and then only `lookup`
  // answers.
  std::optional<EntryRef> lookup_in_table(const InodeRef& parent, std::string_view name,
                                          const KeptInodes* kept = nullptr);
  // What `lookup` answers (its span, events, records and errors) when nothing has to be waited
  // for: a warm entry as above, an organisation, a repository whose list, state, revision and
  // root tree the data layer holds (steps it still takes on every lookup), a name in a stored
  // directory whose listing is indexed and whose rule files are loaded (its record made again
  // if it was evicted), a local-only name. Nothing when a step would wait (then await `lookup`,
  // which starts over; nothing was written but numbers for names).
  // With `kept`, an inode it keeps (or the root or an organisation) is answered with a handle
  // that counts nothing.
  std::optional<LlResult<EntryRef>> lookup_now(const InodeRef& parent, std::string_view name,
                                               const KeptInodes* kept = nullptr);
  // The attributes `lookup` followed by `getattr` would give for a name inside a repository,
  // answered without a handle and without waiting: the record the table holds, or the one a
  // lookup would make for a stored entry (not put in the table: the caller would let it go at
  // once). Nothing when only those two can answer (a name that is not stored, a conflicted
  // file, buffered content, a directory not indexed yet, ...).
  std::optional<InodeAttr> lookup_attr_now(const InodeRef& parent, std::string_view name);
  // attr.cpp
  Task<LlResult<InodeAttr>> getattr(const InodeRef& ino);
  // What `getattr` answers when nothing has to be waited for: every inode but a conflicted file
  // whose text would have to be measured.
  std::optional<LlResult<InodeAttr>> getattr_now(const InodeRef& ino);
  Task<LlResult<std::string>> readlink(const InodeRef& ino);
  // read.cpp
  Task<LlResult<FileHandle>> open(const InodeRef& ino, OpenFlags flags);
  Task<LlResult<std::string>> read(const FileHandle& handle, std::uint64_t offset, std::uint32_t size);
  // The same bytes as `read`, as a view of the storage that holds them where there is one (a
  // cached blob, a local-only file's buffer, a conflict text), else of a copy made for the call.
  Task<LlResult<platform::SharedBytes>> read_shared(const FileHandle& handle, std::uint64_t offset,
                                                    std::uint32_t size);
  Task<LlResult<std::optional<std::string>>> read_full_blob(InodeNo addr);
  // The whole content as one step sees it: the source the backing names (buffered writes, a
  // local node, a blob, a conflict text, synthetic bytes) chosen once and read whole (a copy
  // taken under that source's lock, or a view of an immutable blob or text), so that a
  // concurrent write, truncation or switch is seen whole or not at all, its length the
  // content's own. Stale when the inode is detached, or was retired (or its repository
  // switched) while the content was read: then nothing read is handed out. Span "read_whole"
  // {fh}.
  Task<LlResult<platform::SharedBytes>> read_whole(const FileHandle& handle);
  // readdir.cpp
  Task<LlResult<DirHandle>> opendir(const InodeRef& ino);
  // A copy of the listing taken at opendir. Never fails. Span "readdir" {fh}.
  std::vector<FsEntry> readdir(const DirHandle& handle) const;

  // ========================= write side (conflict text, ids after commits, reset, write, flush)
  // read/conflict.cpp
  Task<LlResult<SharedBytes>> conflict_text(InodeNo ino, ConflictSides sides);
  // tables/owed_ids.cpp
  // After a commit in the repository whose order `order` proves held (the caller's write handle):
  // settles what it owed from `new_root_tree_oid` and points the directories from its root down
  // to `parent_addr` at their trees there; returns the id of `entry_name` in the last one.
  // `order` must outlive the await.
  Task<LlResult<std::optional<client::BlobId>>> update_path_oids(const RepoOrder& order, InodeNo parent_addr,
                                                                 client::TreeId new_root_tree_oid,
                                                                 std::optional<std::string> entry_name);
  // tables/reset.cpp
  // Drops what a switch of the repository left stale, in its turn (waited for; never call it
  // while holding that turn).
  Task<LlResult<void>> reset_repo_state(std::string org, std::string repo);
  // The same, for a caller that holds the repository's turn (`turn`: the repository is the
  // turn's) and its switch (exclusive revision lock): takes the new root tree instead of reading
  // the revision (which would wait on that lock). `turn` must outlive the await.
  Task<LlResult<void>> reset_repo_state_to(const RepoTurn& turn, client::TreeId new_root);
  // For the same caller when the new root tree could not be read: the repository's roots go too
  // (forgotten, or detached when held), so that nothing of the old revision stays shown; the next
  // lookup of the repository reads its root tree again (and fails while that read does).
  Task<void> drop_repo_state(const RepoTurn& turn);
  // mutations/write.cpp (`data` must outlive the await)
  Task<LlResult<std::uint32_t>> write(InodeNo ino, std::uint64_t offset, std::string_view data);
  // Makes `data` the file's whole content (a truncation to 0 and a write at 0) in one step: one
  // hold of the gate and the inode's lock, one change of the content, so that a switch, a flush
  // or a reader sees the old content or the new, never the emptied file between.
  Task<LlResult<void>> replace_content(InodeNo ino, std::string_view data);
  // mutations/flush.cpp. Error: nothing committed. Value: committed (see FlushOutcome).
  Task<LlResult<FlushOutcome>> flush_stored_content(InodeNo ino, std::string content);
  // mutations/store_together.cpp. Several files' contents stored now: per repository one
  // operation request carrying them all and one snapshot, under one write handle. A request
  // refused with nothing committed (the service applies all of it or none) is followed by each of
  // its files stored alone through flush_stored_content, which then answers for that file (its
  // own refusal, or its path made again where the service lacks it): one rule for both roads.
  // One outcome per file, in order, each as flush_stored_content's.
  Task<std::vector<LlResult<FlushOutcome>>> store_contents(std::vector<ContentToStore> files);

  // =============================================== write buffer (write_buffer/flush_all.cpp)
  // Flushes every dirty entry of the write buffer now, waits for flushes in flight, and reports
  // what stayed dirty and why. Starts no store past `deadline` (steady clock), or as `bound`
  // says, and returns once the stores under way then are answered.
  Task<FlushAllReport> flush_all(std::chrono::steady_clock::time_point deadline);
  Task<FlushAllReport> flush_all(FlushBound bound);
  // write_buffer/store_buffered.cpp. Stores the buffered content of these files now, all
  // together (WriteWal::flush_together, store_contents): a flush of one already running is waited
  // for first, and a file the buffer holds nothing dirty for (never written, already stored, kept
  // local) needs nothing. Each file that stays unstored, with the reason; its content stays
  // buffered and dirty.
  Task<std::vector<StoreFailure>> store_buffered(std::vector<InodeNo> files);

  // ================================================================ namespace (mutations/)
  // create.cpp
  // A file made with `content` (empty by default): a tracked one sends it in its create
  // operation, so it is stored in that one commit.
  // Whether create could make `name` in `parent` now, without making or sending anything: the
  // checks create makes before it sends (the parent inside a repository and not detached, and
  // on a read-only mount, a path the ignore rules keep local).
  Task<LlResult<void>> check_create(const InodeRef& parent, std::string name);
  // Every namespace mutation runs in its repository's turn (RepoTurns, mutations/locks.hpp) from
  // its first look at the tables to the last change of them: `turn`, when given, is the caller's
  // held turn of that repository (the path filesystem decides inside it and hands it on), else the
  // mutation waits for the turn itself. A held turn of another repository is refused.
  Task<LlResult<Created>> create(const InodeRef& parent, std::string name, std::uint32_t mode,
                                 std::string content = {}, const RepoTurn* turn = nullptr);
  Task<LlResult<EntryRef>> symlink(const InodeRef& parent, std::string name, std::string target,
                                   const RepoTurn* turn = nullptr);
  // setattr.cpp
  Task<LlResult<InodeAttr>> setattr(const InodeRef& ino, std::optional<std::uint32_t> mode,
                                    std::optional<WallTime> atime, std::optional<WallTime> mtime,
                                    std::optional<std::uint64_t> size, const RepoTurn* turn = nullptr);
  Task<LlResult<void>> truncate(const InodeRef& ino, std::uint64_t size);
  // unlink.cpp
  Task<LlResult<void>> unlink(const InodeRef& parent, std::string name, const RepoTurn* turn = nullptr);
  // Whether what the service holds now for the repository's working change (its newest commit,
  // KivoData::latest_root_tree) has no entry `name` below `parent`: for telling a removal that
  // failed because its path is gone already from one refused for another reason. Ordered with
  // this engine's mutations of the repository; sends nothing but reads.
  Task<LlResult<bool>> gone_from_service(const InodeRef& parent, std::string name);
  // rename.cpp
  Task<LlResult<void>> rename(const InodeRef& old_parent, std::string old_name, const InodeRef& new_parent,
                              std::string new_name, const RepoTurn* turn = nullptr);
  // dirs.cpp (parent by number)
  Task<LlResult<EntryRef>> mkdir(InodeNo parent_ino, std::string name, std::uint32_t mode,
                                 const RepoTurn* turn = nullptr);
  Task<LlResult<void>> rmdir(InodeNo parent_ino, std::string name, const RepoTurn* turn = nullptr);
  // Sets the inode's modification time to now; nothing when it is not in the table.
  void touch_mtime(InodeNo addr);

  // ================================================ mutations/changes.cpp (change operations)
  Task<LlResult<client::ChangeId>> new_change(std::string org, std::string repo, client::Revision rev);
  Task<LlResult<client::ChangeId>> edit_change(std::string org, std::string repo, client::Revision rev);
  Task<LlResult<client::Revision>> current_rev(std::string org, std::string repo);
  Task<LlResult<std::pair<client::ChangeId, client::CommitId>>> current_change(std::string org, std::string repo);
  Task<LlResult<std::vector<std::pair<std::string, std::string>>>> list_changes(std::string org, std::string repo,
                                                                                std::uint64_t limit);
  Task<LlResult<std::vector<std::string>>> list_bookmarks(std::string org, std::string repo);
  Task<LlResult<void>> create_bookmark(std::string org, std::string repo, std::string bookmark, client::Revision rev);

  // ======================================================== mutations/locks.hpp (all lanes)
  InodeLocks& inode_locks() noexcept { return inode_locks_; }
  const RepoGates& repo_gates() const noexcept { return repo_gates_; }
  // Waits for the repository's turn: the one order of its namespace changes (see create). An
  // operation the service holds that the tables do not show yet (a call that failed after the
  // service applied it) is settled first, in that turn (mutations/unsettled.cpp).
  Task<RepoTurn> take_turn(std::string org, std::string repo);
  // The repository's turn at once, or an empty one when someone holds or awaits it (a caller that
  // may hold it itself takes it so). Nothing is settled in it.
  RepoTurn try_take_turn(std::string org, std::string repo) {
    return repo_turns_.try_take(std::move(org), std::move(repo));
  }

  // ======================================================== mutations/unsettled.cpp
  // Settles what the turn's repository has unsettled: a snapshot records the working change when
  // the failed call made no commit, and each name the operation touched follows the commit's
  // tree. A failure is kept for the next turn (an event says so).
  Task<void> settle_unsettled(const RepoTurn& turn);
  // Whether any repository has something unsettled (one atomic load).
  bool any_unsettled() const noexcept { return names_.any_unsettled(); }
  // Takes, and so settles, the turn of each repository with something unsettled, one after the
  // other; a repository whose settling failed less than a moment ago is left as it is. For path
  // calls before they look at anything: never while holding a turn.
  Task<void> settle_unsettled_repos();
  // Asks for the repository's turn in a task of its own, which settles it (the caller may hold
  // the turn: the task waits for it).
  void settle_soon(std::string org, std::string repo);
  const RepoTurns& repo_turns() const noexcept { return repo_turns_; }
  RepoEpochs& repo_epochs() noexcept { return repo_epochs_; }

 private:
  friend class InodeRef;
  friend struct EngineTables;
  explicit KivoLL(Parts parts);

  // One counted handle of `addr` is gone: takes its count back and evicts the inode when that
  // was the last count of an unprotected inode.
  void release_count(InodeNo addr) noexcept;
  // What goes with an evicted inode besides its record.
  void forget_evicted(InodeNo addr) noexcept;
  // construction.cpp: the steps of `create` after the data layer, on an engine nobody else
  // reaches yet.
  static Task<LlResult<std::shared_ptr<KivoLL>>> build(EngineConfig config, InvalidationCallback invalidate,
                                                       EngineOptions options);
  LlResult<void> insert_root_and_orgs(const EngineOptions& options);
  Task<LlResult<void>> build_caches_and_heaps();
  LlResult<void> start_write_buffer(MmapHeap heap);
  // mutations/write.cpp: what a change of a file's content (write, replace_content, truncate)
  // holds while it runs: its repository's gate (shared: no revision switch starts meanwhile)
  // when the content goes through the write buffer, then the inode's own lock, so that changes
  // of one inode apply one at a time; and the backing as it is under them.
  struct ContentHold {
    LockGuard gate;
    LockGuard inode;
    InodeBacking backing;
  };
  // Takes them in that order. A stored file is refused on a read-only mount before anything is
  // buffered (nothing of it could ever be stored). The detached flag and the backing are read
  // again after every wait (a removal or a switch may have retired the inode meanwhile): Stale,
  // or the fault "itable lookup failed on active inode" for a record gone from the table.
  Task<LlResult<ContentHold>> hold_content(InodeNo ino);
  // mutations/write.cpp: the body of `write` (at `offset`) and of `replace_content` (`whole`: the
  // content becomes `data`, offset 0), failures recorded in `span`.
  Task<LlResult<std::uint32_t>> put_bytes(const platform::tracing::Span& span, InodeNo ino, std::uint64_t offset,
                                          std::string_view data, bool whole);

  // ---- construction
  EngineConfig config_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<KivoData> data_;
  // The private temporary directory made for the local-only heap (none under a disk cache): it
  // holds only the heap's directory, and is removed at teardown once that is gone.
  std::filesystem::path own_ephemeral_dir_;

  // ---- foundations. The local-only tree is declared before the tables, so it is destroyed
  // after them (the destructor also orders it).
  std::unique_ptr<EphemeralHeap> ephemeral_;
  std::shared_ptr<EngineConflictsCache> conflicts_;
  InvalidationCallback invalidate_;

  InodeTable itable_;
  OrgMap org_map_;
  SyntheticContents synthetic_contents_;
  std::atomic<InodeNo> next_addr_{1};
  std::atomic<std::uint64_t> next_fh_{0};
  // Declared after the table and the counter its walk and number source read.
  NamespaceState names_;

  // ---- location
  RepoTimes repo_times_{16};
  // Repository key -> when its last settling failed (mutations/unsettled.cpp).
  platform::ConcurrentMap<std::string, std::chrono::steady_clock::time_point, platform::SeededHash> settle_failures_{4};

  // ---- write buffer: written once by `create` before the engine is shared; read without a lock.
  std::shared_ptr<WriteWal> file_wal_;
  // ---- read side
  std::shared_ptr<Prefetcher> prefetcher_;
  std::shared_ptr<TreeIndexCache> tree_indexes_;
  // ---- locks
  InodeLocks inode_locks_;
  RepoGates repo_gates_;
  RepoEpochs repo_epochs_;
  RepoTurns repo_turns_;
};

// A local-only tree failure as an engine fault: a heap I/O error becomes a System fault, a
// wrong-kind call an Internal fault whose message is the tree's own text, located at the caller.
LlError fault_from_error(const EphemeralHeapError& error, std::source_location where = std::source_location::current());

}  // namespace kivo::core::ll
