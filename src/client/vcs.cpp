/*
 * Sends the repository calls of VcsClient to the service. Each public method opens a span and
 * awaits a body coroutine that builds the request through `call`, which retries it. The body
 * checks that the reply carries the fields it needs, and `traced` records the outcome on the span.
 * The composite methods (resolve_rev, create_from_rev, create_from_ref, create_from_change) call
 * other public methods and pass their own span id, so the inner spans nest under the outer one.
 * The listing methods return a PageStream whose fetch lambda retries one page at a time.
 */
#include "client/vcs.hpp"

#include "client/vcs_call.hpp"
#include "client/wire_ids.hpp"

namespace kivo::client {
namespace {

using platform::Unexpected;
using platform::rt::Task;

// Full gRPC method paths, handed to the call frame as the method to invoke.
constexpr const char* kGetChange = "/kivo.vcs.VCSService/GetChange";
constexpr const char* kGetCommit = "/kivo.vcs.VCSService/GetCommit";
constexpr const char* kResolveRef = "/kivo.vcs.VCSService/ResolveRef";
constexpr const char* kCreateChange = "/kivo.vcs.VCSService/CreateChange";
constexpr const char* kCreateBookmark = "/kivo.vcs.VCSService/CreateBookmark";
constexpr const char* kListTree = "/kivo.vcs.VCSService/ListTree";
constexpr const char* kListChanges = "/kivo.vcs.VCSService/ListChanges";
constexpr const char* kListRefs = "/kivo.vcs.VCSService/ListRefs";

using detail::call;

// Every consistency failure found on the client side goes through here, so they all take
// detail::internal_error's form.
VcsError internal(std::string message) { return detail::internal_error(std::move(message)); }

// Moves the page token and every item out of the reply, leaving the reply hollow. `items` must
// point into that same reply.
template <class Item, class Reply>
Page<Item> take_page(Reply& reply, google::protobuf::RepeatedPtrField<Item>* items) {
  Page<Item> page;
  page.next_page_token = std::move(*reply.mutable_next_page_token());
  page.items.reserve(items->size());
  for (auto& item : *items) page.items.push_back(std::move(item));
  return page;
}

// A page stream over one of the listing calls. `fill` sets the call's own argument on each
// request; everything the stream needs is copied into it.
template <class Item, class Request, class Reply, class Fill, class Items>
PageStream<Item> make_page_stream(const VcsClient& client, const char* method,
                                  std::optional<std::uint32_t> page_size, Fill fill, Items items) {
  // Everything is captured by value (the stub handle, repo id, backoff factory, method pointer,
  // the callables, and the page size, with an unset size sent as 0). The stream can therefore
  // outlive the VcsClient call that made it. `method` points at one of the constants above, which
  // last for the whole program.
  auto fetch = [stub = client.stub(), repo_id = client.repo_id(), backoff = client.backoff_factory(), method,
                size = page_size.value_or(0), fill,
                items](std::string token) -> Task<platform::Expected<Page<Item>, VcsError>> {
    // Each page gets a fresh CallBackoff, so the elapsed-time bound counts per page, not per
    // listing. The attempt lambda rebuilds the request on every attempt because unary_attempt
    // takes it by move. Its by-reference captures (token, repo_id, size) stay valid because
    // retry_grpc is awaited inside this coroutine frame.
    auto reply = co_await detail::retry_grpc<Reply>(backoff.make(), [&] {
      Request request;
      request.set_repo_id(repo_id);
      fill(request);
      request.mutable_page()->set_page_size(size);
      request.mutable_page()->set_page_token(token);
      return detail::unary_attempt<Reply>(stub, method, std::move(request));
    });
    if (!reply) co_return Unexpected(VcsError{std::move(reply.error())});
    // `items(*reply)` picks this reply type's repeated field, e.g. `entries` for ListTree.
    co_return take_page<Item>(*reply, items(*reply));
  };
  return PageStream<Item>(std::move(fetch));
}

}  // namespace

// Hex-encodes the token so any bytes stay printable in the error text. For example, bytes 0x0A
// 0xFF become "0aff", and an empty token gives an empty hex part.
VcsError repeated_page_token_error(const std::string& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : token) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0x0F]);
  }
  return internal("service repeated page token " + hex + "; the listing would never end");
}

// Prefers the nested current_commit.oid and falls back to the flat current_commit_oid field. A
// change with neither is an internal error, not NotFound.
platform::Expected<CommitId, VcsError> current_commit_of(const vcs::Change& change) {
  if (change.has_current_commit() && change.current_commit().has_oid()) {
    return from_wire<CommitId>(change.current_commit().oid());
  }
  if (change.has_current_commit_oid()) return from_wire<CommitId>(change.current_commit_oid());
  return Unexpected(internal("change has no current commit (unexpected server state)"));
}

// The authorization value is built once here. A missing key, or one with a byte outside
// 0x20..0x7E, yields an empty authorization rather than an error. The stub shares the service's
// channel, so every client made from one ServiceClient uses one connection.
std::shared_ptr<VcsClient> VcsClient::create(const ServiceClient& service,
                                             const std::optional<SecretText>& api_key, std::string repo_id,
                                             RetryConfig retry_config) {
  VcsStub stub(service.channel(), AuthInterceptor::from_api_key(api_key));
  return std::shared_ptr<VcsClient>(new VcsClient(std::move(stub), std::move(repo_id), retry_config));
}

namespace {

// A successful reply without `change` is turned into an internal error. The conflicts are moved
// out in reply order.
Task<VcsResult<ChangeWithConflicts>> get_change_body(const VcsClient& c, ChangeId change_id) {
  auto reply = co_await call<vcs::GetChangeResponse>(c, kGetChange, [&] {
    vcs::GetChangeRequest request;
    request.set_repo_id(c.repo_id());
    to_wire(change_id, request.mutable_change_id());
    return request;
  });
  if (!reply) co_return Unexpected(std::move(reply.error()));
  if (!reply->has_change()) co_return Unexpected(internal("server returned empty change"));
  ChangeWithConflicts out;
  out.change = std::move(*reply->mutable_change());
  out.conflicts.reserve(reply->conflicts_size());
  for (auto& conflict : *reply->mutable_conflicts()) out.conflicts.push_back(std::move(conflict));
  co_return out;
}

Task<VcsResult<vcs::Commit>> get_commit_body(const VcsClient& c, CommitId commit_id) {
  auto reply = co_await call<vcs::GetCommitResponse>(c, kGetCommit, [&] {
    vcs::GetCommitRequest request;
    request.set_repo_id(c.repo_id());
    to_wire(commit_id, request.mutable_commit_oid());
    return request;
  });
  if (!reply) co_return Unexpected(std::move(reply.error()));
  if (!reply->has_commit()) co_return Unexpected(internal("server returned empty commit"));
  co_return std::move(*reply->mutable_commit());
}

Task<VcsResult<vcs::RefInfo>> resolve_ref_body(const VcsClient& c, const std::string& ref_name) {
  auto reply = co_await call<vcs::ResolveRefResponse>(c, kResolveRef, [&] {
    vcs::ResolveRefRequest request;
    request.set_repo_id(c.repo_id());
    request.set_ref_name(ref_name);
    return request;
  });
  if (!reply) co_return Unexpected(std::move(reply.error()));
  if (!reply->has_ref()) co_return Unexpected(internal("server returned empty ref"));
  co_return std::move(*reply->mutable_ref());
}

// A change revision costs one GetChange plus the current-commit lookup. A bookmark costs one
// ResolveRef on "refs/heads/" + name, e.g. "main" becomes "refs/heads/main", and the reply must
// carry both a change id and a target commit.
Task<VcsResult<ResolvedRevision>> resolve_rev_body(const VcsClient& c, const Revision& rev, SpanParent span) {
  if (const auto* change = std::get_if<Revision::Change>(&rev.value)) {
    auto found = co_await c.get_change(change->id, span);
    if (!found) co_return Unexpected(std::move(found.error()));
    auto commit = current_commit_of(found->change);
    if (!commit) co_return Unexpected(std::move(commit.error()));
    co_return ResolvedRevision{change->id, *commit};
  }
  const std::string& name = std::get<Revision::Bookmark>(rev.value).name;
  auto ref = co_await c.resolve_ref("refs/heads/" + name, span);
  if (!ref) co_return Unexpected(std::move(ref.error()));
  if (!ref->has_change_id()) {
    co_return Unexpected(internal("bookmark '" + name + "' has no active change (unexpected server state)"));
  }
  if (!ref->has_target_oid()) {
    co_return Unexpected(internal("bookmark '" + name + "' has no target commit (unexpected server state)"));
  }
  co_return ResolvedRevision{from_wire<ChangeId>(ref->change_id()), from_wire<CommitId>(ref->target_oid())};
}

// The commit is sent as the single parent of the new change.
Task<VcsResult<vcs::Change>> create_from_commit_body(const VcsClient& c, CommitId commit_id) {
  auto reply = co_await call<vcs::CreateChangeResponse>(c, kCreateChange, [&] {
    vcs::CreateChangeRequest request;
    request.set_repo_id(c.repo_id());
    to_wire(commit_id, request.add_parent_oids());
    return request;
  });
  if (!reply) co_return Unexpected(std::move(reply.error()));
  if (!reply->has_change()) co_return Unexpected(internal("server returned empty change"));
  co_return std::move(*reply->mutable_change());
}

// A ref without a target reports NotFound. The bookmark path of resolve_rev treats the same gap as
// an internal error.
Task<VcsResult<vcs::Change>> create_from_ref_body(const VcsClient& c, const std::string& base_ref_name,
                                                  SpanParent span) {
  auto ref = co_await c.resolve_ref(base_ref_name, span);
  if (!ref) co_return Unexpected(std::move(ref.error()));
  if (!ref->has_target_oid()) {
    co_return Unexpected(VcsError{GrpcStatus::make(StatusCode::kNotFound, "ref has no target OID")});
  }
  co_return co_await c.create_from_commit(from_wire<CommitId>(ref->target_oid()), span);
}

// Takes two round trips: GetChange for the current commit, then create_from_commit on it. Each
// opens its own span under `span`.
Task<VcsResult<vcs::Change>> create_from_change_body(const VcsClient& c, ChangeId change_id,
                                                     SpanParent span) {
  auto found = co_await c.get_change(change_id, span);
  if (!found) co_return Unexpected(std::move(found.error()));
  auto commit = current_commit_of(found->change);
  if (!commit) co_return Unexpected(std::move(commit.error()));
  co_return co_await c.create_from_commit(*commit, span);
}

}  // namespace

// This is the wrapper shape of every public call: open a span tagged with the repo id, await the
// body, and return whatever `traced` makes of the result after recording it on the span.
Call<ChangeWithConflicts> VcsClient::get_change(ChangeId change_id, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "get_change", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_});
  co_return detail::traced(span, co_await get_change_body(*this, change_id));
}

Call<vcs::Commit> VcsClient::get_commit(CommitId commit_id, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "get_commit", {"repo_id", repo_id_});
  co_return detail::traced(span, co_await get_commit_body(*this, commit_id));
}

Call<vcs::RefInfo> VcsClient::resolve_ref(std::string ref_name, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "resolve_ref", {"repo_id", repo_id_}, {"ref_name", ref_name});
  co_return detail::traced(span, co_await resolve_ref_body(*this, ref_name));
}

// The body receives span.id(), so its nested get_change or resolve_ref span hangs under this one.
Call<ResolvedRevision> VcsClient::resolve_rev(Revision rev, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "resolve_rev", {"rev", debug_string(rev)}, {"repo_id", repo_id_});
  co_return detail::traced(span, co_await resolve_rev_body(*this, rev, span.id()));
}

Call<vcs::Change> VcsClient::create_from_commit(CommitId commit_id, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "create_from_commit", {"repo_id", repo_id_});
  co_return detail::traced(span, co_await create_from_commit_body(*this, commit_id));
}

// A change goes through create_from_change. A bookmark goes through create_from_ref with the
// refs/heads/ prefix, that is, ResolveRef and then CreateChange. Both nest under this span.
Call<vcs::Change> VcsClient::create_from_rev(Revision rev, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "create_from_rev", {"rev", debug_string(rev)}, {"repo_id", repo_id_});
  if (const auto* change = std::get_if<Revision::Change>(&rev.value)) {
    co_return detail::traced(span, co_await create_from_change(change->id, span.id()));
  }
  co_return detail::traced(
      span,
      co_await create_from_ref("refs/heads/" + std::get<Revision::Bookmark>(rev.value).name, span.id()));
}

Call<vcs::Change> VcsClient::create_from_ref(std::string base_ref_name, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "create_from_ref", {"base_ref_name", base_ref_name}, {"repo_id", repo_id_});
  co_return detail::traced(span, co_await create_from_ref_body(*this, base_ref_name, span.id()));
}

Call<vcs::Change> VcsClient::create_from_change(ChangeId change_id, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "create_from_change", {"change_id", debug_string(change_id)},
                {"repo_id", repo_id_});
  co_return detail::traced(span, co_await create_from_change_body(*this, change_id, span.id()));
}

// There is no body coroutine and no empty-reply check here: the whole response is returned as the
// service sent it.
Call<vcs::CreateBookmarkResponse> VcsClient::create_bookmark(std::string bookmark_name, CommitId commit_id,
                                                             SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "create_bookmark", {"repo_id", repo_id_}, {"bookmark_name", bookmark_name});
  co_return detail::traced(span, co_await call<vcs::CreateBookmarkResponse>(*this, kCreateBookmark, [&] {
                             vcs::CreateBookmarkRequest request;
                             request.set_repo_id(repo_id_);
                             request.set_bookmark_name(bookmark_name);
                             to_wire(commit_id, request.mutable_commit_oid());
                             return request;
                           }));
}

// flag_3 is set to true on every page request, alongside the tree id.
PageStream<vcs::TreeEntry> VcsClient::list_tree(TreeId tree_oid,
                                                std::optional<std::uint32_t> page_size) const {
  return make_page_stream<vcs::TreeEntry, vcs::ListTreeRequest, vcs::ListTreeResponse>(
      *this, kListTree, page_size,
      [tree_oid](vcs::ListTreeRequest& r) {
        to_wire(tree_oid, r.mutable_tree_oid());
        r.set_flag_3(true);
      },
      [](vcs::ListTreeResponse& r) { return r.mutable_entries(); });
}

PageStream<vcs::Change> VcsClient::list_changes(CommitId from_commit_oid,
                                                std::optional<std::uint32_t> page_size) const {
  return make_page_stream<vcs::Change, vcs::ListChangesRequest, vcs::ListChangesResponse>(
      *this, kListChanges, page_size,
      [from_commit_oid](vcs::ListChangesRequest& r) {
        to_wire(from_commit_oid, r.mutable_from_commit_oid());
      },
      [](vcs::ListChangesResponse& r) { return r.mutable_changes(); });
}

// The prefix is moved into the fill lambda, which copies it onto each page's request.
PageStream<vcs::RefInfo> VcsClient::list_refs(std::string prefix,
                                              std::optional<std::uint32_t> page_size) const {
  return make_page_stream<vcs::RefInfo, vcs::ListRefsRequest, vcs::ListRefsResponse>(
      *this, kListRefs, page_size,
      [prefix = std::move(prefix)](vcs::ListRefsRequest& r) { r.set_prefix(prefix); },
      [](vcs::ListRefsResponse& r) { return r.mutable_refs(); });
}

}  // namespace kivo::client
