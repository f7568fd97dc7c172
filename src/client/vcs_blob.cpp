// The streamed blob download.
#include "client/vcs.hpp"
#include "client/vcs_call.hpp"
#include "client/wire_ids.hpp"

namespace kivo::client {
namespace {

using platform::Unexpected;
using platform::rt::Task;

const std::string kGetBlob = "/kivo.vcs.VCSService/GetBlob";

// One download attempt: the whole stream into a new buffer. Reading stops at the first chunk
// with eof set (nothing after it is read) or at the end of the stream with an OK status.
Task<detail::StatusOr<std::string>> blob_attempt(VcsStub stub, vcs::GetBlobRequest request) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  stub.prepare(*ctx);
  grpc::GenericStub generic(stub.channel());
  std::string buffer;
  auto on_chunk = [&buffer](const grpc::ByteBuffer& message) -> platform::Expected<bool, std::string> {
    grpc::Slice storage;
    return decode_blob_chunk_into(detail::contiguous(message, storage), buffer);
  };
  grpc::Status status =
      co_await detail::consume_stream(co_await asio::this_coro::executor, generic, std::move(ctx), kGetBlob,
                                      detail::serialize(request), on_chunk);
  co_await detail::throw_if_cancelled();
  if (!status.ok()) co_return Unexpected(detail::status_from_grpc(status));
  co_return buffer;
}

}  // namespace

Call<std::string> VcsClient::get_blob(BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                                      SpanParent parent) const {
  KIVO_VCS_SPAN(span, parent, "get_blob", {"offset", offset}, {"length", length}, {"repo_id", repo_id_});
  auto result = co_await detail::retry_grpc<std::string>(make_backoff(), [&] {
    vcs::GetBlobRequest request;
    request.set_repo_id(repo_id_);
    to_wire(blob_oid, request.mutable_blob_oid());
    request.mutable_range()->set_offset(offset);
    request.mutable_range()->set_length(length);
    return blob_attempt(stub(), std::move(request));
  });
  if (!result)
    co_return detail::traced(span, VcsResult<std::string>(Unexpected(VcsError{std::move(result.error())})));
  co_return std::move(*result);
}

}  // namespace kivo::client
