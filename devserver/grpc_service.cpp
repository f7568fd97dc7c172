/*
 * Implements the VCS gRPC service over a Store, and every call passes through the Controller so
 * tests can log, hold and fault it. Each unary method goes through unary(). There begin() logs the
 * request with its metadata, waits at the method's gate, takes a matching fault and sleeps its
 * delay. Then the size limit, the fault status, the API-key check and the method body run in that
 * order. Fault rewrites are applied to the reply, and the final status is recorded against the log
 * entry. GetBlob repeats these steps inline so a fault can break its stream partway, and helpers
 * convert ids, fill replies from store records and cut listings into pages.
 */
#include "grpc_service.hpp"

#include <dlfcn.h>
#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "control.hpp"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "kivo/vcs/vcs.pb.h"
#include "message_json.hpp"
#include "store.hpp"

namespace kivo::devserver {

namespace {

namespace pb = kivo::vcs;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The longest status message the service sends, in bytes. Its refusals quote what they refuse
// (paths, names, ids), which a request can make as long as it likes; a status travels in the
// reply's trailing metadata, which gRPC limits (8 KiB by default; a longer one reaches the
// client as RESOURCE_EXHAUSTED instead of the refusal).
constexpr std::size_t kMaxStatusMessage = 1024;

// `message` cut to kMaxStatusMessage bytes (at a character boundary), its full length said.
std::string bounded(std::string message) {
  if (message.size() <= kMaxStatusMessage) return message;
  const std::size_t total = message.size();
  // For example, a 3000-byte message is cut near 992 bytes and moved back over UTF-8 continuation
  // bytes (10xxxxxx) so no character is split. "... (3000 bytes)" is then appended in the 32 bytes
  // left for it.
  std::size_t cut = kMaxStatusMessage - 32;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  return message + "... (" + std::to_string(total) + " bytes)";
}

// The cast relies on Code's values equalling gRPC's status codes.
Status to_status(const Error& e) { return Status(static_cast<StatusCode>(e.code), bounded(e.message)); }

// gRPC core consumes "grpc-encoding" and "grpc-accept-encoding" before a handler sees the metadata. Its
// test-only call accessors still tell what the request used; they are looked up at run time so a gRPC
// build without them only loses these two log entries.
struct CompressionProbe {
  using AlgoFn = grpc_compression_algorithm (*)(grpc_call*);
  using FlagsFn = std::uint32_t (*)(grpc_call*);
  // RTLD_DEFAULT searches the loaded images; a symbol that is absent leaves nullptr, and its log
  // entry is skipped.
  AlgoFn algorithm = reinterpret_cast<AlgoFn>(
      dlsym(RTLD_DEFAULT, "_Z45grpc_call_test_only_get_compression_algorithmP9grpc_call"));
  FlagsFn accepted = reinterpret_cast<FlagsFn>(
      dlsym(RTLD_DEFAULT, "_Z50grpc_call_test_only_get_encodings_accepted_by_peerP9grpc_call"));

  // A function-local static, so the lookup happens once, and its initialisation is thread-safe.
  static const CompressionProbe& get() {
    static const CompressionProbe probe;
    return probe;
  }
};

// The accepted mask has one bit per algorithm: bits 0b101 give the names of algorithms 0 and 2
// joined by a comma.
void add_compression_metadata(ServerContext* ctx, LogEntry& entry) {
  const auto& probe = CompressionProbe::get();
  grpc_call* call = ctx->c_call();
  if (!call) return;
  if (probe.algorithm) {
    const char* name = nullptr;
    grpc_compression_algorithm algo = probe.algorithm(call);
    if (grpc_compression_algorithm_name(algo, &name) && name) entry.metadata.emplace_back("grpc-encoding", name);
  }
  if (probe.accepted) {
    std::uint32_t bits = probe.accepted(call);
    std::string names;
    for (int a = 0; a < GRPC_COMPRESS_ALGORITHMS_COUNT; ++a) {
      const char* name = nullptr;
      if ((bits >> a) & 1u && grpc_compression_algorithm_name(static_cast<grpc_compression_algorithm>(a), &name)) {
        if (!names.empty()) names += ",";
        names += name;
      }
    }
    // Logged even when no bit is set, as an empty value.
    entry.metadata.emplace_back("grpc-accept-encoding", names);
  }
}

// Returns "" for an absent key, so absent and empty headers read alike.
std::string metadata_value(ServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// ---- reading ids from requests ----
template <class Wrapper>
bool id_bytes(bool present, const Wrapper& w, std::size_t size, std::string& out) {
  // Fails when the field is absent, its value is unset, or the length differs; out is written only
  // on success.
  if (!present || !w.has_value() || w.value().size() != size) return false;
  out = w.value();
  return true;
}

Result<Oid> oid_field(bool present, const pb::Oid& w, const char* name) {
  std::string raw;
  if (!id_bytes(present, w, 20, raw)) {
    return make_error(Code::kInvalidArgument, std::string(name) + " must be an object id of 20 bytes");
  }
  // The dereference relies on the 20-byte check above.
  return *Oid::from_raw(raw);
}

Result<ChangeId> change_field(bool present, const pb::ChangeIdBytes& w) {
  std::string raw;
  if (!id_bytes(present, w, 16, raw)) return make_error(Code::kInvalidArgument, "change_id must be 16 bytes");
  return *ChangeId::from_raw(raw);
}

// ---- writing records into replies ----
void set_oid(pb::Oid* out, const Oid& oid) { out->set_value(oid.raw()); }
// The reply carries the id's raw bytes.
void set_change(pb::ChangeIdBytes* out, const ChangeId& id) { out->set_value(id.raw()); }
// Only seconds are set; nanos stay 0.
void set_time(google::protobuf::Timestamp* out, std::int64_t seconds) { out->set_seconds(seconds); }

void fill_commit(pb::Commit* out, const Commit& c) {
  set_oid(out->mutable_oid(), c.oid);
  set_oid(out->mutable_tree_oid(), c.tree);
  for (const Oid& p : c.parents) set_oid(out->add_parent_oids(), p);
  out->set_author_name(c.author.name);
  out->set_author_email(c.author.email);
  set_time(out->mutable_author_time(), c.author_time);
  out->set_committer_name(c.committer.name);
  out->set_committer_email(c.committer.email);
  set_time(out->mutable_committer_time(), c.committer_time);
  out->set_message(c.message);
  // Only the flag is sent here, and conflict details go out only through GetChange.
  out->set_has_conflicts(!c.conflicts.empty());
}

// Nests the change's current commit in full.
void fill_change(pb::Change* out, const ChangeRecord& c) {
  set_change(out->mutable_id(), c.id);
  set_oid(out->mutable_current_commit_oid(), c.current_commit);
  set_time(out->mutable_created_at(), c.created_at);
  set_time(out->mutable_updated_at(), c.updated_at);
  out->set_last_op_id(c.last_op_id);
  out->set_is_conflicted(c.is_conflicted);
  fill_commit(out->mutable_current_commit(), c.commit);
}

void fill_conflict(pb::ConflictInfo* out, const Conflict& k) {
  out->set_path(k.path);
  for (const Oid& a : k.adds) set_oid(out->add_adds(), a);
  for (const Oid& r : k.removes) set_oid(out->add_removes(), r);
}

// Every ref is reported with this kind.
constexpr std::int32_t kRefKindBookmark = 1;

void fill_ref(pb::RefInfo* out, const RefRecord& r) {
  out->set_ref_name(r.name);
  set_oid(out->mutable_target_oid(), r.target);
  out->set_kind(kRefKindBookmark);
  out->set_update_seq(r.update_seq);
  set_time(out->mutable_updated_at(), r.updated_at);
  if (r.change) set_change(out->mutable_change_id(), *r.change);
}

// Gitlinks map to COMMIT; blobs and any other value map to BLOB.
pb::TreeEntryKind wire_kind(EntryKind k) {
  switch (k) {
    case EntryKind::kTree:
      return pb::TREE_ENTRY_KIND_TREE;
    case EntryKind::kSymlink:
      return pb::TREE_ENTRY_KIND_SYMLINK;
    case EntryKind::kGitlink:
      return pb::TREE_ENTRY_KIND_COMMIT;
    case EntryKind::kBlob:
      break;
  }
  return pb::TREE_ENTRY_KIND_BLOB;
}

// ---- paging: a token names an offset into one listing and is refused for any other listing ----
struct Page {
  // Entries [begin, end) of the listing are sent; next_token is empty on the last page.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string next_token;
};

// A token is this prefix, then the next offset as 8 bytes in host byte order, then 8 bytes of the
// scope digest.
constexpr std::string_view kTokenMagic = "kvpt1";

// Scopes such as "ListRefs|repo|prefix" tie a token to one listing.
std::string scope_digest(const std::string& scope) { return sha1_raw(scope).substr(0, 8); }

// For example, with total 25 and a page size of 10, the pages are [0,10) with an offset-10 token,
// [10,20) with an offset-20 token, and [20,25) with no token. A requested size above the maximum
// is clamped, and the size is at least 1.
Result<Page> page_of(std::size_t total, const pb::PageRequest& req, const std::string& scope,
                     const ServiceOptions& opt) {
  std::size_t offset = 0;
  const std::string& token = req.page_token();
  if (!token.empty()) {
    const std::string digest = scope_digest(scope);
    // A token from another method, repository, prefix or start commit fails the digest comparison.
    if (token.size() != kTokenMagic.size() + 8 + digest.size() || token.compare(0, kTokenMagic.size(), kTokenMagic) != 0 ||
        token.compare(kTokenMagic.size() + 8, digest.size(), digest) != 0) {
      return make_error(Code::kInvalidArgument, "invalid page token");
    }
    std::uint64_t v = 0;
    std::memcpy(&v, token.data() + kTokenMagic.size(), 8);
    // An offset equal to total is allowed and gives an empty page with no token.
    if (v > total) return make_error(Code::kInvalidArgument, "page token is past the end of the listing");
    offset = static_cast<std::size_t>(v);
  }
  std::size_t size = req.page_size() > 0 ? std::min<std::size_t>(req.page_size(), opt.max_page_size) : opt.page_size;
  size = std::max<std::size_t>(size, 1);
  Page page;
  page.begin = offset;
  page.end = std::min(total, offset + size);
  if (page.end < total) {
    std::uint64_t next = page.end;
    page.next_token = std::string(kTokenMagic);
    page.next_token.append(reinterpret_cast<const char*>(&next), 8);
    page.next_token += scope_digest(scope);
  }
  return page;
}

// ---- reply rewrites for fault tests ----
google::protobuf::Message* walk_to(google::protobuf::Message* msg, const std::vector<std::string>& parts,
                                   std::size_t count) {
  for (std::size_t i = 0; i < count && msg; ++i) {
    const auto* field = msg->GetDescriptor()->FindFieldByName(parts[i]);
    if (!field || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    const auto* refl = msg->GetReflection();
    if (field->is_repeated()) {
      if (refl->FieldSize(*msg, field) == 0) return nullptr;
      msg = refl->MutableRepeatedMessage(msg, field, 0);
    } else {
      msg = refl->MutableMessage(msg, field);
    }
  }
  return msg;
}

// "a.b.c" gives {"a","b","c"}, and "" gives {""}, so the result is never empty.
std::vector<std::string> split_dots(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// "empty" clears the whole reply, and "clear:a.b.c" walks to a.b and clears c. "id_length:a.b:N"
// resizes the bytes "value" field at a.b to N bytes, truncating or padding with 0xAB. Other specs
// are ignored.
void rewrite_reply(google::protobuf::Message* reply, const std::string& spec) {
  if (spec == "empty") {
    reply->Clear();
    return;
  }
  if (spec.rfind("clear:", 0) == 0) {
    auto parts = split_dots(spec.substr(6));
    // Walks to the parent of the last part; parts always has at least one entry.
    auto* parent = walk_to(reply, parts, parts.size() - 1);
    if (!parent) return;
    const auto* field = parent->GetDescriptor()->FindFieldByName(parts.back());
    if (field) parent->GetReflection()->ClearField(parent, field);
    return;
  }
  if (spec.rfind("id_length:", 0) == 0) {
    const std::string rest = spec.substr(10);
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return;
    // A count with no digits parses as 0, which empties the value.
    std::size_t n = std::strtoul(rest.c_str() + colon + 1, nullptr, 10);
    auto parts = split_dots(rest.substr(0, colon));
    auto* wrapper = walk_to(reply, parts, parts.size());
    if (!wrapper) return;
    const auto* value = wrapper->GetDescriptor()->FindFieldByName("value");
    if (!value || value->type() != google::protobuf::FieldDescriptor::TYPE_BYTES) return;
    std::string bytes = wrapper->GetReflection()->GetString(*wrapper, value);
    bytes.resize(n, '\xAB');
    wrapper->GetReflection()->SetString(wrapper, value, bytes);
  }
}

// Adds unknown field 15000 with more_than+1 bytes so the serialised reply exceeds more_than. The
// padding is capped at 256 MiB plus one byte.
void pad_reply(google::protobuf::Message* reply, std::int64_t more_than) {
  constexpr int kPaddingField = 15000;  // unknown to every reader: only its size matters
  more_than = std::min<std::int64_t>(more_than, 256 << 20);
  reply->GetReflection()->MutableUnknownFields(reply)->AddLengthDelimited(
      kPaddingField, std::string(static_cast<std::size_t>(more_than) + 1, 'x'));
}

// Sleeps in slices of at most 5 ms and checks between slices, so cancellation or shutdown ends the
// delay within about one slice.
void sleep_unless_cancelled(ServerContext* ctx, Controller& control, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled() && !control.stopping()) {
    control.sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
  }
}

Result<Op> op_from_proto(const pb::ApplyOp& in) {
  Op op;
  // Bytes take precedence over a blob id; with neither, content is left at Op's defaults.
  auto content = [&](auto const& m, bool has_blob, bool has_bytes) -> std::optional<Error> {
    if (has_bytes) {
      op.content_kind = Op::Content::kInline;
      op.content = m.content_bytes();
    } else if (has_blob) {
      auto blob = oid_field(true, m.blob_oid(), "blob_oid");
      if (!blob) return blob.error();
      op.content_kind = Op::Content::kBlob;
      op.blob = *blob;
    }
    return std::nullopt;
  };
  switch (in.op_case()) {
    case pb::ApplyOp::kCreateFile: {
      const auto& m = in.create_file();
      op.kind = Op::Kind::kCreate;
      op.path = m.path();
      // Only creation takes a mode from the request; a modify keeps Op's default mode.
      op.mode = m.mode();
      if (auto e = content(m, m.has_blob_oid(), m.has_content_bytes())) return *e;
      break;
    }
    case pb::ApplyOp::kModifyFile: {
      const auto& m = in.modify_file();
      op.kind = Op::Kind::kModify;
      op.path = m.path();
      if (auto e = content(m, m.has_blob_oid(), m.has_content_bytes())) return *e;
      break;
    }
    case pb::ApplyOp::kDeletePath:
      op.kind = Op::Kind::kDelete;
      op.path = in.delete_path().path();
      op.recursive = in.delete_path().recursive();
      break;
    case pb::ApplyOp::kMovePath:
      op.kind = Op::Kind::kMove;
      op.path = in.move_path().from_path();
      op.to_path = in.move_path().to_path();
      break;
    case pb::ApplyOp::kSetMode:
      op.kind = Op::Kind::kSetMode;
      op.path = in.set_mode().path();
      op.mode = in.set_mode().mode();
      break;
    case pb::ApplyOp::kSetSymlink:
      op.kind = Op::Kind::kSetSymlink;
      op.path = in.set_symlink().path();
      op.content = in.set_symlink().target();
      break;
    // An unset op becomes a default Op, and the store decides what to do with it.
    case pb::ApplyOp::OP_NOT_SET:
      break;
  }
  return op;
}

// Each RPC hands its work to unary() or, for GetBlob, to begin(); options are copied at
// construction.
class VcsService final : public pb::VCSService::Service {
 public:
  VcsService(Store& store, Controller& control, ServiceOptions options)
      : store_(store), control_(control), opt_(options) {}

  Status GetChange(ServerContext* ctx, const pb::GetChangeRequest* req, pb::GetChangeResponse* resp) override {
    return unary(ctx, "GetChange", *req, resp, [&]() -> Status {
      auto id = change_field(req->has_change_id(), req->change_id());
      if (!id) return to_status(id.error());
      auto d = store_.get_change(req->repo_id(), *id);
      if (!d) return to_status(d.error());
      fill_change(resp->mutable_change(), d->change);
      // Files and conflicts come from the same get_change result as the change itself.
      for (const auto& f : d->files) resp->add_files(f);
      for (const auto& k : d->conflicts) fill_conflict(resp->add_conflicts(), k);
      return Status::OK;
    });
  }

  Status GetCommit(ServerContext* ctx, const pb::GetCommitRequest* req, pb::GetCommitResponse* resp) override {
    return unary(ctx, "GetCommit", *req, resp, [&]() -> Status {
      auto oid = oid_field(req->has_commit_oid(), req->commit_oid(), "commit_oid");
      if (!oid) return to_status(oid.error());
      auto c = store_.get_commit(req->repo_id(), *oid);
      if (!c) return to_status(c.error());
      fill_commit(resp->mutable_commit(), *c);
      return Status::OK;
    });
  }

  Status ResolveRef(ServerContext* ctx, const pb::ResolveRefRequest* req, pb::ResolveRefResponse* resp) override {
    return unary(ctx, "ResolveRef", *req, resp, [&]() -> Status {
      auto r = store_.resolve_ref(req->repo_id(), req->ref_name());
      if (!r) return to_status(r.error());
      fill_ref(resp->mutable_ref(), *r);
      return Status::OK;
    });
  }

  Status ListChanges(ServerContext* ctx, const pb::ListChangesRequest* req, pb::ListChangesResponse* resp) override {
    return unary(ctx, "ListChanges", *req, resp, [&]() -> Status {
      auto from = oid_field(req->has_from_commit_oid(), req->from_commit_oid(), "from_commit_oid");
      if (!from) return to_status(from.error());
      auto all = store_.list_changes(req->repo_id(), *from);
      if (!all) return to_status(all.error());
      // The full listing is fetched on every page and then sliced; the scope includes the raw
      // start commit.
      auto page = page_of(all->size(), req->page(), "ListChanges|" + req->repo_id() + "|" + from->raw(), opt_);
      if (!page) return to_status(page.error());
      for (std::size_t i = page->begin; i < page->end; ++i) fill_change(resp->add_changes(), (*all)[i]);
      resp->set_next_page_token(page->next_token);
      return Status::OK;
    });
  }

  Status CreateChange(ServerContext* ctx, const pb::CreateChangeRequest* req,
                      pb::CreateChangeResponse* resp) override {
    return unary(ctx, "CreateChange", *req, resp, [&]() -> Status {
      std::vector<Oid> parents;
      // Any malformed parent id fails the whole call before the store is asked.
      for (const auto& p : req->parent_oids()) {
        auto oid = oid_field(true, p, "parent_oids");
        if (!oid) return to_status(oid.error());
        parents.push_back(*oid);
      }
      auto c = store_.create_change(req->repo_id(), parents);
      if (!c) return to_status(c.error());
      fill_change(resp->mutable_change(), *c);
      return Status::OK;
    });
  }

  Status CreateBookmark(ServerContext* ctx, const pb::CreateBookmarkRequest* req,
                        pb::CreateBookmarkResponse* resp) override {
    return unary(ctx, "CreateBookmark", *req, resp, [&]() -> Status {
      auto oid = oid_field(req->has_commit_oid(), req->commit_oid(), "commit_oid");
      if (!oid) return to_status(oid.error());
      auto r = store_.create_bookmark(req->repo_id(), req->bookmark_name(), *oid);
      if (!r) return to_status(r.error());
      auto* b = resp->mutable_bookmark();
      // The name is echoed from the request, while target, sequence and time come from the created
      // ref.
      b->set_bookmark_name(req->bookmark_name());
      set_oid(b->mutable_commit_oid(), r->target);
      b->set_update_seq(r->update_seq);
      set_time(b->mutable_updated_at(), r->updated_at);
      return Status::OK;
    });
  }

  Status SnapshotChange(ServerContext* ctx, const pb::SnapshotChangeRequest* req,
                        pb::SnapshotChangeResponse* resp) override {
    return unary(ctx, "SnapshotChange", *req, resp, [&]() -> Status {
      auto id = change_field(req->has_change_id(), req->change_id());
      if (!id) return to_status(id.error());
      // The request's serialised bytes are passed to the store along with the message.
      auto r = store_.snapshot(req->repo_id(), *id, req->message(), req->SerializeAsString());
      if (!r) return to_status(r.error());
      set_change(resp->mutable_change_id(), r->change);
      set_oid(resp->mutable_commit_oid(), r->commit);
      resp->set_evolog_id(r->evolog_id);
      resp->set_compacted_through_op_id(r->compacted_through_op_id);
      return Status::OK;
    });
  }

  Status ApplyOps(ServerContext* ctx, const pb::ApplyOpsRequest* req, pb::ApplyOpsResponse* resp) override {
    return unary(ctx, "ApplyOps", *req, resp, [&]() -> Status {
      auto id = change_field(req->has_change_id(), req->change_id());
      if (!id) return to_status(id.error());
      std::vector<Op> ops;
      ops.reserve(req->ops_size());
      // Ops are converted in order, and the first bad one fails the call before the store sees
      // any.
      for (const auto& p : req->ops()) {
        auto op = op_from_proto(p);
        if (!op) return to_status(op.error());
        ops.push_back(std::move(*op));
      }
      auto r = store_.apply_ops(req->repo_id(), *id, ops, req->SerializeAsString());
      if (!r) return to_status(r.error());
      set_change(resp->mutable_change_id(), r->change);
      resp->set_previous_last_op_id(r->previous_last_op_id);
      resp->set_last_op_id(r->last_op_id);
      resp->set_applied_ops_count(r->applied_ops_count);
      return Status::OK;
    });
  }

  Status ListRefs(ServerContext* ctx, const pb::ListRefsRequest* req, pb::ListRefsResponse* resp) override {
    return unary(ctx, "ListRefs", *req, resp, [&]() -> Status {
      auto all = store_.list_refs(req->repo_id(), req->prefix());
      if (!all) return to_status(all.error());
      // The scope includes the prefix, so a token for one prefix is refused for another.
      auto page = page_of(all->size(), req->page(), "ListRefs|" + req->repo_id() + "|" + req->prefix(), opt_);
      if (!page) return to_status(page.error());
      for (std::size_t i = page->begin; i < page->end; ++i) fill_ref(resp->add_refs(), (*all)[i]);
      resp->set_next_page_token(page->next_token);
      return Status::OK;
    });
  }

  Status ListTree(ServerContext* ctx, const pb::ListTreeRequest* req, pb::ListTreeResponse* resp) override {
    return unary(ctx, "ListTree", *req, resp, [&]() -> Status {
      auto oid = oid_field(req->has_tree_oid(), req->tree_oid(), "tree_oid");
      if (!oid) return to_status(oid.error());
      // The page is cut from the tree's entry count first, so a large tree is not copied per page.
      std::size_t total = 0;
      // A count of 0 fetches only the entry total.
      auto probe = store_.list_tree_slice(req->repo_id(), *oid, 0, 0, total);
      if (!probe) return to_status(probe.error());
      auto page = page_of(total, req->page(), "ListTree|" + req->repo_id() + "|" + oid->raw(), opt_);
      if (!page) return to_status(page.error());
      auto slice = store_.list_tree_slice(req->repo_id(), *oid, page->begin, page->end - page->begin, total);
      if (!slice) return to_status(slice.error());
      for (const ListedEntry& e : *slice) {
        auto* out = resp->add_entries();
        out->set_name(e.name);
        out->set_mode(e.mode);
        out->set_kind(wire_kind(e.kind));
        set_oid(out->mutable_target_oid(), e.oid);
        out->set_size_bytes(e.size);
        out->set_symlink_target(e.symlink_target);
      }
      resp->set_next_page_token(page->next_token);
      return Status::OK;
    });
  }

  // Does not use unary(), so no request-size check applies, and a before-apply fault is returned
  // ahead of authorization.
  Status GetBlob(ServerContext* ctx, const pb::GetBlobRequest* req, grpc::ServerWriter<pb::BlobChunk>* writer) override {
    Call call = begin(ctx, "GetBlob", *req);
    Status st = [&]() -> Status {
      if (call.fault && call.fault->status != 0 && !call.fault->after_apply && call.fault->break_after_chunks < 0) {
        return Status(static_cast<StatusCode>(call.fault->status), call.fault->message);
      }
      if (Status auth = authorize(ctx, req->repo_id()); !auth.ok()) return auth;
      auto oid = oid_field(req->has_blob_oid(), req->blob_oid(), "blob_oid");
      if (!oid) return to_status(oid.error());
      auto blob = store_.get_blob(req->repo_id(), *oid);
      if (!blob) return to_status(blob.error());
      const std::string& data = **blob;
      // A range length of 0 means to the end, and an offset past the end is clamped. Example: a
      // 10-byte blob with offset 3, length 4 and chunk size 3 sends [3,6) and then [6,7) with eof.
      const std::uint64_t offset = std::min<std::uint64_t>(req->range().offset(), data.size());
      std::uint64_t length = data.size() - offset;
      if (req->range().length() > 0) length = std::min<std::uint64_t>(length, req->range().length());
      const std::size_t chunk = std::max<std::uint32_t>(opt_.chunk_size, 1);
      std::uint64_t pos = 0;
      int sent = 0;
      // A do-while, so an empty range still sends one chunk with eof set.
      do {
        // break_after_chunks N fails with the fault status (UNAVAILABLE when it is 0) instead of
        // sending chunk N+1; N=0 fails before any data.
        if (call.fault && call.fault->break_after_chunks >= 0 && sent == call.fault->break_after_chunks) {
          const int code = call.fault->status != 0 ? call.fault->status : static_cast<int>(StatusCode::UNAVAILABLE);
          return Status(static_cast<StatusCode>(code), call.fault->message);
        }
        pb::BlobChunk msg;
        const std::uint64_t n = std::min<std::uint64_t>(chunk, length - pos);
        msg.set_data(data.substr(offset + pos, n));
        pos += n;
        msg.set_eof(pos >= length);
        // Rewrites and padding apply only to the first chunk.
        if (sent == 0 && call.fault) {
          for (const auto& spec : call.fault->malformed) rewrite_reply(&msg, spec);
          if (call.fault->oversized_bytes > 0) pad_reply(&msg, call.fault->oversized_bytes);
        }
        if (!writer->Write(msg)) return Status(StatusCode::CANCELLED, "client went away");
        ++sent;
      } while (pos < length);
      // These chunks carry data but no eof and are sent after the eof chunk.
      for (int extra = 0; call.fault && extra < call.fault->chunks_after_eof; ++extra) {
        pb::BlobChunk msg;
        msg.set_data("after eof");
        if (!writer->Write(msg)) return Status(StatusCode::CANCELLED, "client went away");
      }
      // Keeps the stream open after eof until the client cancels or the server stops.
      if (call.fault && call.fault->stall_after_eof) {
        while (!ctx->IsCancelled() && !control_.stopping()) control_.sleep_for(std::chrono::milliseconds(5));
        return Status(StatusCode::CANCELLED, "client went away");
      }
      // Reached when the stream ended before the break point; for example, a break of 5 on a
      // 2-chunk blob fails after all the data.
      if (call.fault && call.fault->break_after_chunks >= sent) {
        const int code = call.fault->status != 0 ? call.fault->status : static_cast<int>(StatusCode::UNAVAILABLE);
        return Status(static_cast<StatusCode>(code), call.fault->message);
      }
      if (call.fault && call.fault->status != 0 && call.fault->after_apply) {
        return Status(static_cast<StatusCode>(call.fault->status), call.fault->message);
      }
      return Status::OK;
    }();
    // Records the final status against this call's log entry.
    control_.set_status(call.seq, st.error_code());
    return st;
  }

 private:
  struct Call {
    // Identifies the log entry for set_status.
    std::uint64_t seq = 0;
    std::optional<GrpcFault> fault;
  };

  // Logs the call, holds it at its gate, takes its fault and waits out the fault's delay.
  Call begin(ServerContext* ctx, const char* method, const google::protobuf::Message& req) {
    LogEntry entry;
    entry.transport = "grpc";
    entry.method = method;
    entry.fields = message_to_json(req);
    for (const auto& [k, v] : ctx->client_metadata()) {
      entry.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    add_compression_metadata(ctx, entry);
    entry.request_bytes = req.SerializeAsString();
    // Copied before the entry is moved into record, because gate and fault matching still need the
    // fields.
    const nlohmann::json fields = entry.fields;
    Call call;
    call.seq = control_.record(std::move(entry));
    // May block this thread while the method's gate is closed, so a fault is taken only once the
    // call passes.
    control_.pass_gate(method, fields);
    call.fault = control_.take_fault(method, fields);
    if (call.fault && !call.fault->compression.empty()) {
      grpc_compression_algorithm algo;
      const auto& name = call.fault->compression;
      // An unknown algorithm name is ignored and compression is left unchanged.
      if (grpc_compression_algorithm_parse(grpc_slice_from_static_buffer(name.data(), name.size()), &algo)) {
        ctx->set_compression_algorithm(algo);
      }
    }
    if (call.fault && call.fault->delay_ms > 0) sleep_unless_cancelled(ctx, control_, call.fault->delay_ms);
    return call;
  }

  // A missing header and a bad one are both UNAUTHENTICATED with distinct texts. The repository's
  // organisation is then resolved, and its error is returned only after the key has been checked.
  Status authorize(ServerContext* ctx, const std::string& repo_id) {
    const std::string header = metadata_value(ctx, "authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.empty()) return Status(StatusCode::UNAUTHENTICATED, "missing authorization");
    if (header.compare(0, kBearer.size(), kBearer) != 0 || !store_.key_known(header.substr(kBearer.size()))) {
      return Status(StatusCode::UNAUTHENTICATED, "invalid API key");
    }
    auto org = store_.org_of_repo(repo_id);
    if (!org) return to_status(org.error());
    if (!store_.key_allows(header.substr(kBearer.size()), *org)) {
      return Status(StatusCode::PERMISSION_DENIED,
                    bounded("the API key has no access to repository " + repo_id));
    }
    return Status::OK;
  }

  // A request over the limit, refused as gRPC refuses one over its receive limit (same code and
  // text), but here, after the call is logged, so that tests see each attempt.
  std::optional<Status> oversized(const google::protobuf::Message& req) const {
    // The text matches gRPC's own receive-limit refusal.
    const std::size_t size = req.ByteSizeLong();
    if (static_cast<std::int64_t>(size) <= opt_.max_request_bytes) return std::nullopt;
    return Status(StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" + std::to_string(size) +
                                                      " vs. " + std::to_string(opt_.max_request_bytes) + ")");
  }

  // Checks run in order: the size refusal, then a before-apply fault that skips authorization and
  // the body, then authorize and the body. A status reaching the last branch is an after-apply
  // fault, so it clears the reply and replaces the status after the body has run and the store may
  // have changed.
  template <class Req, class Body>
  Status unary(ServerContext* ctx, const char* method, const Req& req, google::protobuf::Message* resp, Body body) {
    Call call = begin(ctx, method, req);
    Status st;
    if (std::optional<Status> refused = oversized(req)) {
      st = std::move(*refused);
    } else if (call.fault && call.fault->status != 0 && !call.fault->after_apply) {
      st = Status(static_cast<StatusCode>(call.fault->status), call.fault->message);
    } else {
      st = authorize(ctx, req.repo_id());
      if (st.ok()) st = body();
      if (st.ok() && call.fault) {
        for (const auto& spec : call.fault->malformed) rewrite_reply(resp, spec);
        if (call.fault->oversized_bytes > 0) pad_reply(resp, call.fault->oversized_bytes);
      }
      if (call.fault && call.fault->status != 0) {
        resp->Clear();
        st = Status(static_cast<StatusCode>(call.fault->status), call.fault->message);
      }
    }
    control_.set_status(call.seq, st.error_code());
    return st;
  }

  Store& store_;
  Controller& control_;
  ServiceOptions opt_;
};

}  // namespace

// The service keeps references, so store and control must outlive it.
std::unique_ptr<grpc::Service> make_vcs_service(Store& store, Controller& control, ServiceOptions options) {
  return std::make_unique<VcsService>(store, control, options);
}

}  // namespace kivo::devserver
