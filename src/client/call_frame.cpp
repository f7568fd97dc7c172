#include "client/call_frame.hpp"

#include <string_view>

#include "platform/tracing.hpp"

namespace kivo::client::detail {
namespace {

constexpr std::string_view kOversizedPrefix = "Received message larger than max";

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

GrpcStatus status_from_grpc(const grpc::Status& s) {
  GrpcStatus out;
  out.code = status_code_from_int(static_cast<int>(s.error_code()));
  out.message = s.error_message();
  out.details = s.error_details();
  // gRPC reports a reply over the size limit as resource exhausted, a transient code that would
  // be retried for the whole backoff; the same reply will be as large next time, so it is
  // reported as out of range (final) with gRPC's text naming the found length and the limit.
  if (out.code == StatusCode::kResourceExhausted && starts_with(out.message, kOversizedPrefix)) {
    out.code = StatusCode::kOutOfRange;
  }
  return out;
}

std::string_view contiguous(const grpc::ByteBuffer& buffer, grpc::Slice& storage) {
  if (!buffer.TrySingleSlice(&storage).ok()) {
    if (!buffer.DumpToSingleSlice(&storage).ok()) return {};
  }
  return {reinterpret_cast<const char*>(storage.begin()), storage.size()};
}

grpc::ByteBuffer serialize(const google::protobuf::Message& request) {
  std::string bytes;
  request.SerializeToString(&bytes);
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

platform::rt::Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

void report_retry(StatusCode code, std::chrono::nanoseconds delay) {
  using platform::tracing::Level;
  KIVO_EVENT(Level::Warn, "kivo_sdk::client::retry", "retrying gRPC call after transient error",
             {"grpc_code", code_name(code)}, {"retry_after", debug_duration(delay)});
}

}  // namespace kivo::client::detail
