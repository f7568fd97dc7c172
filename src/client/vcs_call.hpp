// The unary call frame applied to a VcsClient: shared by the client's method files.
// Internal to src/client (includes gRPC and Asio through call_frame.hpp).
#pragma once

#include "client/call_frame.hpp"
#include "client/vcs.hpp"
#include "platform/tracing.hpp"

namespace kivo::client::detail {

inline constexpr const char* kVcsTarget = "kivo_sdk::client::vcs";

// Opens a method's span under `parent`: debug level, target kivo_sdk::client::vcs, named after
// the method; the fields are not even evaluated when no sink listens at debug level.
#define KIVO_VCS_SPAN(var, parent, name, ...)                                                                \
  ::kivo::platform::tracing::Span var =                                                                      \
      ::kivo::platform::tracing::enabled(::kivo::platform::tracing::Level::Debug)                            \
          ? ::kivo::platform::tracing::Span(::kivo::platform::tracing::Level::Debug,                         \
                                            ::kivo::client::detail::kVcsTarget, name, {__VA_ARGS__}, parent) \
          : ::kivo::platform::tracing::Span()

// Records a method's failure in its span (debug, the error's debug form in `error`) and passes
// the result on.
template <class T>
platform::Expected<T, VcsError> traced(const platform::tracing::Span& span,
                                       platform::Expected<T, VcsError> result) {
  if (!result && span.id() != 0) {
    platform::tracing::event(platform::tracing::Level::Debug, kVcsTarget, "error",
                             {{"error", debug_string(result.error())}}, span.id());
  }
  return result;
}

inline VcsError internal_error(std::string message) {
  return VcsError{GrpcStatus::make(StatusCode::kInternal, std::move(message))};
}

// Runs attempts built by `build()` (a fresh request each time) through fresh stub clones,
// retried by the client's backoff; the final status becomes the VcsError.
template <class Reply, class Build>
platform::rt::Task<VcsResult<Reply>> call(const VcsClient& client, const char* method, Build build) {
  auto reply = co_await retry_grpc<Reply>(client.make_backoff(), [&client, method, &build] {
    return unary_attempt<Reply>(client.stub(), method, build());
  });
  if (!reply) co_return platform::Unexpected(VcsError{std::move(reply.error())});
  co_return std::move(*reply);
}

}  // namespace kivo::client::detail
