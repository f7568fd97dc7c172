// Operations applied to a change, and snapshots: the calls that carry the op-id cell.
#include "client/vcs.hpp"
#include "client/vcs_call.hpp"
#include "client/wire_ids.hpp"

namespace kivo::client {
namespace {

using platform::Unexpected;
using platform::rt::Task;

// Full method paths handed to detail::call, which sends each retried attempt through a fresh stub
// clone.
constexpr const char* kApplyOps = "/kivo.vcs.VCSService/ApplyOps";
constexpr const char* kSnapshotChange = "/kivo.vcs.VCSService/SnapshotChange";

// A default ApplyOp; each helper below fills in exactly one operation through a mutable_*
// accessor.
vcs::ApplyOp one_op() { return vcs::ApplyOp(); }

}  // namespace

Call<vcs::ApplyOpsResponse> VcsClient::apply_ops(ChangeId change_id, std::vector<vcs::ApplyOp> ops,
                                                 SpanParent parent) const {
  // The span records only the operation count, never the operations' contents.
  KIVO_VCS_SPAN(span, parent, "apply_ops", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"op_count", static_cast<std::uint64_t>(ops.size())});
  // The builder runs once per attempt, so a retry copies the ops again and reloads the op-id cell;
  // an id stored by a concurrent call between attempts goes out on the retry.
  auto reply = co_await detail::call<vcs::ApplyOpsResponse>(*this, kApplyOps, [&] {
    vcs::ApplyOpsRequest request;
    request.set_repo_id(repo_id_);
    to_wire(change_id, request.mutable_change_id());
    request.set_last_op_id(last_op_id());  // loaded per attempt; present even when 0
    request.mutable_ops()->Reserve(static_cast<int>(ops.size()));
    // Copied, not moved: a later attempt must find the vector intact.
    for (const auto& op : ops) *request.add_ops() = op;
    return request;
  });
  // On failure the cell is left as it was and the error is recorded in this method's span.
  if (!reply) co_return detail::traced(span, std::move(reply));
  // The reply's id overwrites the cell whatever it holds, so among concurrent calls the one
  // finishing last decides it, even with a lower id or 0.
  set_last_op_id(reply->last_op_id());
  co_return std::move(*reply);
}

Call<vcs::ApplyOpsResponse> VcsClient::create_file(ChangeId change_id, std::string path, std::string content,
                                                   std::optional<std::uint32_t> mode,
                                                   SpanParent parent) const {
  // The mode is logged in decimal, so the default 0100644 shows as "33188"; an absent mode shows
  // as "None".
  KIVO_VCS_SPAN(span, parent, "create_file", {"change_id", debug_string(change_id)},
                {"mode", mode ? std::to_string(*mode) : std::string("None")}, {"repo_id", repo_id_},
                {"path", path});
  // A one-element vector whose single operation is then filled in place.
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_create_file();
  op->set_path(std::move(path));
  op->set_content_bytes(std::move(content));
  // An absent mode becomes kDefaultFileMode; a given one, 0 included, is sent as is.
  op->set_mode(mode.value_or(kDefaultFileMode));
  // apply_ops opens its own span under this one and records the failure there; traced records it
  // again in this span.
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::delete_path(ChangeId change_id, std::string path, bool recursive,
                                                   SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "delete_path", {"change_id", debug_string(change_id)}, {"recursive", recursive},
                {"repo_id", repo_id_}, {"path", path});
  // The recursive flag is passed through unchanged, whatever the path names.
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_delete_path();
  op->set_path(std::move(path));
  op->set_recursive(recursive);
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::modify_file(ChangeId change_id, std::string path, std::string content,
                                                   SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "modify_file", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"path", path});
  // No mode is set, so the operation carries only path and content.
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_modify_file();
  op->set_path(std::move(path));
  op->set_content_bytes(std::move(content));
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::modify_files(ChangeId change_id,
                                                    std::vector<std::pair<std::string, std::string>> files,
                                                    SpanParent parent) const {
  // Only the number of files is logged, not their paths.
  KIVO_VCS_SPAN(span, parent, "modify_files", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"file_count", static_cast<std::uint64_t>(files.size())});
  // Reserved then appended in the order of `files`, so operation i comes from pair i; an empty
  // `files` still sends a request with no operations.
  std::vector<vcs::ApplyOp> ops;
  ops.reserve(files.size());
  for (auto& [path, content] : files) {
    auto* op = ops.emplace_back(one_op()).mutable_modify_file();
    // Moving out of `files` is possible because the method owns the vector.
    op->set_path(std::move(path));
    op->set_content_bytes(std::move(content));
  }
  // All operations travel in one ApplyOps request and one stored op id results.
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::set_symlink(ChangeId change_id, std::string path, std::string target,
                                                   SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "set_symlink", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"path", path}, {"target", target});
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_set_symlink();
  // The target string goes out unchecked and unchanged.
  op->set_path(std::move(path));
  op->set_target(std::move(target));
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::set_mode(ChangeId change_id, std::string path, std::uint32_t mode,
                                                SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "set_mode", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"path", path}, {"mode", mode});
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_set_mode();
  op->set_path(std::move(path));
  // Unlike create_file, no default applies: the mode given is always sent.
  op->set_mode(mode);
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::ApplyOpsResponse> VcsClient::move_path(ChangeId change_id, std::string from_path,
                                                 std::string to_path, SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "move_path", {"change_id", debug_string(change_id)}, {"repo_id", repo_id_},
                {"from_path", from_path}, {"to_path", to_path});
  std::vector<vcs::ApplyOp> ops(1, one_op());
  auto* op = ops[0].mutable_move_path();
  // Both paths are sent exactly as given.
  op->set_from_path(std::move(from_path));
  op->set_to_path(std::move(to_path));
  co_return detail::traced(span, co_await apply_ops(change_id, std::move(ops), span.id()));
}

Call<vcs::SnapshotChangeResponse> VcsClient::snapshot(ChangeId change_id, std::string message,
                                                      SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "snapshot", {"change_id", debug_string(change_id)}, {"message", message},
                {"repo_id", repo_id_});
  // Only a failure is traced here; a success is returned unchanged and nothing is stored into the
  // cell.
  co_return detail::traced(span,
                           co_await detail::call<vcs::SnapshotChangeResponse>(*this, kSnapshotChange, [&] {
                             vcs::SnapshotChangeRequest request;
                             request.set_repo_id(repo_id_);
                             to_wire(change_id, request.mutable_change_id());
                             // Loaded per attempt like apply_ops, so a retry sends the id current
                             // at that moment.
                             request.set_last_op_id(last_op_id());
                             // `message` is captured by reference and copied into each attempt's
                             // request.
                             request.set_message(message);
                             return request;
                           }));
}

}  // namespace kivo::client
