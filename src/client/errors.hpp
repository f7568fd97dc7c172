// Errors of the service client and their display texts.
//
// `VcsError` is what every gRPC call of the client fails with (one variant: the final gRPC
// status); `RestError` is what the REST calls fail with; `SdkError` joins the two for the data
// layer, which wraps it with the failed call and resource. The display texts are part of the
// messages users see, so they are fixed here in one place. Plain values, thread-safe as values.
// Never holds the API key: no text built here takes request metadata.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"

namespace kivo::client {

// The standard gRPC status codes, with gRPC's numbering.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "The service is currently unavailable" and the other descriptions of the display text.
std::string_view code_description(StatusCode code);
// The code's name as the debug form shows it ("Unavailable", "NotFound", ...).
std::string_view code_name(StatusCode code);
// Maps any integer onto a code; values outside 0..16 become kUnknown.
StatusCode status_code_from_int(int value);

// A gRPC status as the client sees it: from the service's trailers, from the transport, or made
// by the client itself when a reply lacks what a call needs.
struct GrpcStatus {
  StatusCode code = StatusCode::kUnknown;
  std::string message;
  std::string details;                                        // opaque detail bytes
  std::vector<std::pair<std::string, std::string>> metadata;  // response metadata, never shown
  std::optional<std::string> source;                          // the transport failure behind it

  static GrpcStatus make(StatusCode code, std::string message) {
    GrpcStatus s;
    s.code = code;
    s.message = std::move(message);
    return s;
  }
};

// The only variant of VcsError is `Grpc`, carrying the final status unchanged.
struct VcsError {
  GrpcStatus status;
  StatusCode code() const { return status.code; }
  const std::string& message() const { return status.message; }
};

// "code: '...'", then ", message: \"...\"" when there is a message, then ", source: ..." when set.
std::string to_string(const GrpcStatus& s);
std::string to_string(const VcsError& e);
// Debug form: Grpc(Status { code: Unavailable, message: "...", ... }).
std::string debug_string(const VcsError& e);

// ---- REST ----
// A failure of the HTTP client: one of its fixed texts ("builder error", "error sending request",
// ...) and the request URL when the failure carries it. `source`, the transport's own words
// (say, that a body passed the size bound), shows only in the debug form.
struct HttpError {
  std::string message;
  std::optional<std::string> url;
  std::string source;
};
// A failure while sending through the middleware stack: either an HTTP client failure passed on,
// or an error of a middleware itself (its text).
struct MiddlewareError {
  std::variant<HttpError, std::string> inner;
};
// The JSON reader's error; line 0 means the error has no position.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};
// The REST client's I/O failure is the platform's.
using platform::IoError;

struct RestClientError {
  std::uint16_t status;
  std::string body;
};
struct RestServerError {
  std::uint16_t status;
  std::string body;
};

struct RestError {
  std::variant<RestClientError, RestServerError, HttpError, MiddlewareError, JsonError, IoError> detail;

  // A status answer turned into an error: 500..599 is ServerError, anything else ClientError.
  static RestError from_response(std::uint16_t status, std::string body);
};

std::string to_string(const HttpError& e);
std::string to_string(const MiddlewareError& e);
std::string to_string(const JsonError& e);
std::string to_string(const RestError& e);
std::string debug_string(const RestError& e);

// ---- the client's joint error ----
struct SdkError {
  std::variant<VcsError, RestError> detail;

  bool is_vcs() const { return detail.index() == 0; }
  bool is_rest() const { return detail.index() == 1; }
  const VcsError* vcs() const { return std::get_if<VcsError>(&detail); }
  const RestError* rest() const { return std::get_if<RestError>(&detail); }
};

// The text of the inner error, nothing added.
std::string to_string(const SdkError& e);
std::string debug_string(const SdkError& e);

std::ostream& operator<<(std::ostream& os, const VcsError& e);
std::ostream& operator<<(std::ostream& os, const RestError& e);
std::ostream& operator<<(std::ostream& os, const SdkError& e);

// A string in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view s);

}  // namespace kivo::client
