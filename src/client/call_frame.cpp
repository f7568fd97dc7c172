#include "client/call_frame.hpp"

#include <string_view>

#include "client/stored_gzip.hpp"
#include "platform/tracing.hpp"

// grpc::ByteBuffer takes over a core byte buffer only through its friends; this one (declared a
// friend by gRPC's header for its own tests, defined nowhere in the libraries) hands it the
// compressed buffer that serialize() makes.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  void adopt(grpc_byte_buffer* raw) { buffer_->set_buffer(raw); }

 private:
  ByteBuffer* buffer_;
};
}  // namespace grpc::internal

namespace kivo::client::detail {
namespace {

// Requests up to this size go out as a stored gzip member (no compressor run); larger ones are
// compressed by gRPC, where deflate's set-up is small beside the bytes it saves.
constexpr std::size_t kStoredRequestLimit = 4096;
static_assert(kStoredRequestLimit <= kStoredGzipMaxBytes);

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
  const std::size_t size = request.ByteSizeLong();
  if (size > kStoredRequestLimit) {
    std::string bytes;
    request.SerializeToString(&bytes);
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);  // gRPC compresses it (the channel asks for gzip)
  }
  // Already gzip: gRPC sends a buffer marked compressed as it is, with the message's compressed
  // flag set, and does not run its own compressor on it. The message is written straight into
  // the member's slice (the sizes are those ByteSizeLong just cached).
  grpc_slice slice = grpc_slice_malloc(kStoredGzipHeadBytes + size + kStoredGzipTailBytes);
  auto* member = GRPC_SLICE_START_PTR(slice);
  request.SerializeWithCachedSizesToArray(member + kStoredGzipHeadBytes);
  frame_stored_gzip(reinterpret_cast<char*>(member), size);
  grpc_byte_buffer* raw = grpc_raw_compressed_byte_buffer_create(&slice, 1, GRPC_COMPRESS_GZIP);
  grpc_slice_unref(slice);
  grpc::ByteBuffer out;
  grpc::internal::GrpcByteBufferPeer(&out).adopt(raw);
  return out;
}

void throw_if_cancelled(const asio::cancellation_state& state) {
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
