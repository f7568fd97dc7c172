// VcsClient: one repository's client of the version-control service kivo.vcs.VCSService.
//
// Made by the data layer the first time a repository is used (`VcsClient::create`, cannot fail)
// and kept for the life of the repository's state. It shares the organisation's channel, holds
// its own authorization value, repository id and retry settings, and one mutable cell: the op id
// last stored by an operation reply (atomic; the write handle orders its readers and writers).
// Every method may be called from any task concurrently; each call has its own backoff state
// and its own stub clone per attempt, and takes no lock. Methods complete with their result or
// a `VcsError`; cancelling the awaiting coroutine cancels the call (asio operation_aborted).
// The methods borrow the client: its owner keeps it alive until their awaits end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/errors.hpp"
#include "client/ids.hpp"
#include "client/pagination.hpp"
#include "client/retry.hpp"
#include "client/service_client.hpp"
#include "client/types.hpp"
#include "kivo/vcs/vcs.pb.h"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client {

template <class T>
using VcsResult = platform::Expected<T, VcsError>;

// The span a method's own span nests in (a span id of the tracing facade); by default the span
// entered on the calling thread, if any.
using SpanParent = std::uint64_t;
inline constexpr SpanParent kCurrentSpan = ~SpanParent{0};

// What every call of the client completes with.
template <class T>
using Call = platform::rt::Task<VcsResult<T>>;

// What get_change returns: the change record and its conflicts in reply order.
struct ChangeWithConflicts {
  vcs::Change change;
  std::vector<vcs::ConflictInfo> conflicts;
};

// What a revision stands for: a change and the commit it designates.
struct ResolvedRevision {
  ChangeId change_id;
  CommitId commit_id;
  friend bool operator==(const ResolvedRevision&, const ResolvedRevision&) = default;
};

// The commit id of a change: the embedded current commit's id when present, else the change's
// current commit id; neither is status 13 "change has no current commit (unexpected server state)".
platform::Expected<CommitId, VcsError> current_commit_of(const vcs::Change& change);

// The mode a created file gets when none is given: a regular file, 0o100644.
inline constexpr std::uint32_t kDefaultFileMode = 0100644;

// Where a whole blob download goes (VcsClient::get_blob_buffer): the size the listing gives
// (0: not known) and storage lent for it, if any.
struct BlobSink {
  std::uint64_t expected_size = 0;
  std::optional<platform::LentStorage> storage;
};

class VcsClient {
 public:
  // `api_key`: the organisation's bearer token (the data layer passes its configuration's);
  // a key with a byte outside 0x20..0x7E, or none, gives an empty authorization entry.
  static std::shared_ptr<VcsClient> create(const ServiceClient& service,
                                           const std::optional<SecretText>& api_key, std::string repo_id,
                                           RetryConfig retry_config);

  const std::string& repo_id() const { return repo_id_; }
  const RetryConfig& retry_config() const { return backoff_.config; }
  // A clone of the stub: shares the channel and the authorization value.
  VcsStub stub() const { return stub_; }

  // The op-id cell: the last op id stored from an operation reply, 0 when the client is made.
  std::uint64_t last_op_id() const { return last_op_id_.load(std::memory_order_acquire); }
  void set_last_op_id(std::uint64_t id) const { last_op_id_.store(id, std::memory_order_release); }

  // ---- reads ----
  // Reply checks (status 13, never retried): "server returned empty change" / "... commit" /
  // "... ref" when the reply lacks its record.
  Call<ChangeWithConflicts> get_change(ChangeId change_id, SpanParent parent = kCurrentSpan) const;
  Call<vcs::Commit> get_commit(CommitId commit_id, SpanParent parent = kCurrentSpan) const;
  // The reference by its full name, sent exactly as given.
  Call<vcs::RefInfo> resolve_ref(std::string ref_name, SpanParent parent = kCurrentSpan) const;
  // A change id: GetChange, then its current commit (the id given is kept). A bookmark:
  // ResolveRef of "refs/heads/" + name; its change id and target must both be present.
  Call<ResolvedRevision> resolve_rev(Revision rev, SpanParent parent = kCurrentSpan) const;

  // ---- new changes and bookmarks ----
  // A new change whose only parent is `commit_id`; status 13 "server returned empty change"
  // when the reply has none.
  Call<vcs::Change> create_from_commit(CommitId commit_id, SpanParent parent = kCurrentSpan) const;
  Call<vcs::Change> create_from_rev(Revision rev, SpanParent parent = kCurrentSpan) const;
  // Status 5 "ref has no target OID" when the reference has no target.
  Call<vcs::Change> create_from_ref(std::string base_ref_name, SpanParent parent = kCurrentSpan) const;
  Call<vcs::Change> create_from_change(ChangeId change_id, SpanParent parent = kCurrentSpan) const;
  // The reply unchanged (an absent bookmark included).
  Call<vcs::CreateBookmarkResponse> create_bookmark(std::string bookmark_name, CommitId commit_id,
                                                    SpanParent parent = kCurrentSpan) const;

  // ---- operations on a change ----
  // Every attempt sends the op-id cell as loaded then (always present, also 0); a successful
  // reply's last_op_id is stored into the cell unconditionally; a failure leaves it unchanged.
  Call<vcs::ApplyOpsResponse> apply_ops(ChangeId change_id, std::vector<vcs::ApplyOp> ops,
                                        SpanParent parent = kCurrentSpan) const;
  // Single-operation helpers; arguments go into the operation exactly as given.
  Call<vcs::ApplyOpsResponse> create_file(ChangeId change_id, std::string path, std::string content,
                                          std::optional<std::uint32_t> mode,
                                          SpanParent parent = kCurrentSpan) const;
  Call<vcs::ApplyOpsResponse> delete_path(ChangeId change_id, std::string path, bool recursive,
                                          SpanParent parent = kCurrentSpan) const;
  Call<vcs::ApplyOpsResponse> modify_file(ChangeId change_id, std::string path, std::string content,
                                          SpanParent parent = kCurrentSpan) const;
  // One modify-file operation per (path, content), in order, in one request: the service applies
  // all of them or none.
  Call<vcs::ApplyOpsResponse> modify_files(ChangeId change_id,
                                           std::vector<std::pair<std::string, std::string>> files,
                                           SpanParent parent = kCurrentSpan) const;
  Call<vcs::ApplyOpsResponse> set_symlink(ChangeId change_id, std::string path, std::string target,
                                          SpanParent parent = kCurrentSpan) const;
  Call<vcs::ApplyOpsResponse> set_mode(ChangeId change_id, std::string path, std::uint32_t mode,
                                       SpanParent parent = kCurrentSpan) const;
  Call<vcs::ApplyOpsResponse> move_path(ChangeId change_id, std::string from_path, std::string to_path,
                                        SpanParent parent = kCurrentSpan) const;
  // Records the change as a new commit; sends the op-id cell, never changes it.
  Call<vcs::SnapshotChangeResponse> snapshot(ChangeId change_id, std::string message,
                                             SpanParent parent = kCurrentSpan) const;

  // ---- content ----
  // The blob's bytes, streamed whole into memory; a transient failure restarts from byte 0.
  Call<std::string> get_blob(BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                             SpanParent parent = kCurrentSpan) const;
  // The same download into a ByteBuffer that grows without copying what it holds, so a blob of
  // n bytes costs n bytes of memory (plus the chunks in flight), ready to be shared as is. With
  // a sink, the size the listing gives is taken at once (the buffer grows no more when it is
  // right), in the storage the sink lends when it lends some.
  Call<platform::ByteBuffer> get_blob_buffer(BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                                             SpanParent parent = kCurrentSpan, BlobSink sink = {}) const;

  // ---- listings (lazy; nothing is sent until the first item is asked for) ----
  PageStream<vcs::TreeEntry> list_tree(TreeId tree_oid, std::optional<std::uint32_t> page_size) const;
  PageStream<vcs::Change> list_changes(CommitId from_commit_oid,
                                       std::optional<std::uint32_t> page_size) const;
  PageStream<vcs::RefInfo> list_refs(std::string prefix, std::optional<std::uint32_t> page_size) const;

  // A fresh backoff state for one call (or one page), starting now.
  CallBackoff make_backoff() const { return backoff_.make(); }
  const BackoffFactory& backoff_factory() const { return backoff_; }

  // Test seam: the clock and random source of every later call's backoff (defaults: the steady
  // clock and a per-thread generator).
  void set_backoff_sources(CallBackoff::Clock clock, CallBackoff::Random random) {
    backoff_.clock = std::move(clock);
    backoff_.random = std::move(random);
  }

 private:
  VcsClient(VcsStub stub, std::string repo_id, RetryConfig retry)
      : stub_(std::move(stub)), repo_id_(std::move(repo_id)), backoff_{retry, {}, {}} {}

  VcsStub stub_;
  std::string repo_id_;
  BackoffFactory backoff_;
  mutable std::atomic<std::uint64_t> last_op_id_{0};
};

}  // namespace kivo::client
