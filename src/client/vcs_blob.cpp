// The streamed blob download.
#include <new>

#include "client/vcs.hpp"
#include "client/vcs_call.hpp"
#include "client/wire_ids.hpp"

namespace kivo::client {
namespace {

using platform::ByteBuffer;
using platform::ByteBufferBuilder;
using platform::Unexpected;
using platform::rt::Task;

const std::string kGetBlob = "/kivo.vcs.VCSService/GetBlob";

// Where a download's chunks go, per result type: a std::string, or a builder that grows without
// copying what it holds, made at the size the sink expects (in the storage it lends, if any).
template <class Out>
struct Assembly;
template <>
struct Assembly<std::string> {
  explicit Assembly(const BlobSink&) {}
  std::string bytes;
  void append(std::string_view data) { bytes.append(data); }
  std::string finish() { return std::move(bytes); }
};
template <>
struct Assembly<ByteBuffer> {
  explicit Assembly(const BlobSink& sink) {
    if (sink.storage) {
      bytes = ByteBufferBuilder(*sink.storage);
    } else if (sink.expected_size != 0) {
      // Only a hint: a size no mapping can take leaves the buffer to grow as the bytes come.
      try {
        bytes.reserve(sink.expected_size);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  ByteBufferBuilder bytes;
  void append(std::string_view data) { bytes.append(data); }
  ByteBuffer finish() { return bytes.finish(); }
};

// One download attempt: the whole stream into a new buffer (or the sink's lent storage, which a
// failed attempt leaves to the next). Reading stops at the first chunk with eof set (nothing
// after it is read) or at the end of the stream with an OK status.
template <class Out>
Task<detail::StatusOr<Out>> blob_attempt(VcsStub stub, vcs::GetBlobRequest request, const BlobSink& sink) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  stub.prepare(*ctx);
  Assembly<Out> assembly(sink);
  auto on_chunk = [&assembly](const grpc::ByteBuffer& message) -> platform::Expected<bool, std::string> {
    grpc::Slice storage;
    auto chunk = decode_blob_chunk(detail::contiguous(message, storage));
    if (!chunk) return Unexpected(std::move(chunk.error()));
    assembly.append(chunk->data);
    return chunk->eof;
  };
  grpc::ByteBuffer request_bytes = detail::serialize(request);
  grpc::Status status = co_await detail::consume_stream(co_await asio::this_coro::executor, stub.channel(),
                                                        std::move(ctx), kGetBlob, request_bytes, on_chunk);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cancellation);
  if (!status.ok()) co_return Unexpected(detail::status_from_grpc(status));
  co_return assembly.finish();
}

// The download with the call frame's retries; a retry starts again from byte 0.
template <class Out>
Call<Out> download(const VcsClient& client, BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                   SpanParent parent, BlobSink sink) {
  KIVO_VCS_SPAN(span, parent, "get_blob", {"offset", offset}, {"length", length}, {"repo_id", client.repo_id()});
  auto result = co_await detail::retry_grpc<Out>(client.make_backoff(), [&] {
    vcs::GetBlobRequest request;
    request.set_repo_id(client.repo_id());
    to_wire(blob_oid, request.mutable_blob_oid());
    request.mutable_range()->set_offset(offset);
    request.mutable_range()->set_length(length);
    return blob_attempt<Out>(client.stub(), std::move(request), sink);
  });
  if (!result) co_return detail::traced(span, VcsResult<Out>(Unexpected(VcsError{std::move(result.error())})));
  co_return std::move(*result);
}

}  // namespace

Call<std::string> VcsClient::get_blob(BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                                      SpanParent parent) const {
  return download<std::string>(*this, blob_oid, offset, length, parent, BlobSink{});
}

Call<ByteBuffer> VcsClient::get_blob_buffer(BlobId blob_oid, std::uint64_t offset, std::uint64_t length,
                                            SpanParent parent, BlobSink sink) const {
  return download<ByteBuffer>(*this, blob_oid, offset, length, parent, std::move(sink));
}

}  // namespace kivo::client
