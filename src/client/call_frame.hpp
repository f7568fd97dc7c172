// The call frame of the service client: one attempt of a unary call, and the retry loop.
//
// An attempt takes a fresh ClientContext (single-use) and a freshly built request, sends it
// through the stub, and turns every outcome into either the decoded reply or a status:
// the service's status, a transport failure (connection refused is 14), a reply that fails to
// decode (13, with the decoder's report), a reply over 4 MiB (11, not retried). The retry loop
// repeats attempts that fail with a transient code, waiting the delays of a `CallBackoff`,
// until one succeeds or the backoff gives no further delay. Cancelling the awaiting coroutine
// cancels the call in flight (the service sees it cancelled) or the pending delay; the
// coroutine then ends with asio's operation_aborted and no error value.
// Internal to src/client (includes gRPC and Asio).
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <utility>

#include "client/errors.hpp"
#include "client/grpc_bridge.hpp"
#include "client/retry.hpp"
#include "client/service_client.hpp"
#include "client/wire_decode.hpp"
#include "platform/expected.hpp"

// GCC 12 misreads the allocation of Asio's coroutine frames as mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo::client::detail {

template <class T>
using StatusOr = platform::Expected<T, GrpcStatus>;

// Turns a failed gRPC status into the client's status.
GrpcStatus status_from_grpc(const grpc::Status& s);

// The message bytes as one contiguous view (no copy when the buffer is one slice).
std::string_view contiguous(const grpc::ByteBuffer& buffer, grpc::Slice& storage);

// The request as sent: a small one as a stored gzip member already marked compressed, a larger
// one plain for gRPC to compress (the channel asks for gzip either way).
grpc::ByteBuffer serialize(const google::protobuf::Message& request);

// Throws operation_aborted when the coroutine whose cancellation state this is (`co_await
// asio::this_coro::cancellation_state`) has been cancelled. A plain call: no coroutine frame.
void throw_if_cancelled(const asio::cancellation_state& state);

// Announces a retry: level warn, target kivo_sdk::client::retry.
void report_retry(StatusCode code, std::chrono::nanoseconds delay);

// One attempt of a unary call on `method` ("/kivo.vcs.VCSService/GetCommit").
// Takes the stub clone and the request by value: both belong to the attempt.
template <class Reply, class Request>
platform::rt::Task<StatusOr<Reply>> unary_attempt(VcsStub stub, std::string method, Request request) {
  grpc::ClientContext ctx;
  stub.prepare(ctx);
  grpc::GenericStub generic(stub.channel());
  grpc::ByteBuffer request_bytes = serialize(request);
  grpc::ByteBuffer reply_bytes;
  grpc::Status status = co_await unary_call(generic, ctx, method, request_bytes, reply_bytes);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(cancellation);
  if (!status.ok()) co_return platform::Unexpected(status_from_grpc(status));
  if (!reply_bytes.Valid()) {
    co_return platform::Unexpected(GrpcStatus::make(StatusCode::kInternal, "Missing response message."));
  }
  grpc::Slice storage;
  Reply reply;
  auto decoded = decode_reply(contiguous(reply_bytes, storage), reply);
  if (!decoded)
    co_return platform::Unexpected(GrpcStatus::make(StatusCode::kInternal, std::move(decoded.error())));
  co_return reply;
}

// Runs attempts made by `attempt()` (a fresh stub clone and request each time) until one
// succeeds, one fails with a code that is not transient, or the backoff gives no more delay.
template <class Reply, class MakeAttempt>
platform::rt::Task<StatusOr<Reply>> retry_grpc(CallBackoff backoff, MakeAttempt attempt) {
  for (;;) {
    StatusOr<Reply> result = co_await attempt();
    if (result.has_value() || !is_transient_code(result.error().code)) co_return result;
    auto delay = backoff.next_delay();
    if (!delay) co_return result;
    report_retry(result.error().code, *delay);
    asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kivo::client::detail
