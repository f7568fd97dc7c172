#include "client/vcs.hpp"

#include "client/call_frame.hpp"
#include "client/wire_ids.hpp"

namespace kivo::client {
namespace {

constexpr const char* kGetCommit = "/kivo.vcs.VCSService/GetCommit";

VcsError fail(GrpcStatus status) {
  // TODO(tracing): debug event in the method's span with error = debug_string(VcsError).
  return VcsError{std::move(status)};
}

}  // namespace

std::shared_ptr<VcsClient> VcsClient::create(const ServiceClient& service, const std::optional<SecretText>& api_key,
                                             std::string repo_id, RetryConfig retry_config) {
  VcsStub stub(service.channel(), AuthInterceptor::from_api_key(api_key));
  return std::shared_ptr<VcsClient>(new VcsClient(std::move(stub), std::move(repo_id), retry_config));
}

platform::rt::Task<VcsResult<vcs::Commit>> VcsClient::get_commit(CommitId commit_id) const {
  // TODO(tracing): span get_commit (target kivo_sdk::client::vcs, debug) with repo_id.
  auto reply = co_await detail::retry_grpc<vcs::GetCommitResponse>(make_backoff(), [&] {
    vcs::GetCommitRequest request;
    request.set_repo_id(repo_id_);
    to_wire(commit_id, request.mutable_commit_oid());
    return detail::unary_attempt<vcs::GetCommitResponse>(stub(), kGetCommit, std::move(request));
  });
  if (!reply) co_return platform::Unexpected(fail(std::move(reply.error())));
  if (!reply->has_commit()) {
    co_return platform::Unexpected(fail(GrpcStatus::make(StatusCode::kInternal, "server returned empty commit")));
  }
  co_return std::move(*reply->mutable_commit());
}

}  // namespace kivo::client
