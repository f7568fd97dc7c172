// The REST client's HTTP client: GET requests over libcurl, run on the runtime's blocking
// pool, passed first through a list of request middleware.
//
// One HttpClient per organisation, shared (std::shared_ptr) by every copy of its configuration;
// it keeps idle curl handles so that connections are reused. Thread-safe: any number of requests
// may run at once (the setters are for set-up, before the first request). Requests are sent
// exactly as built: redirects are not followed, the path is not normalised, only http and https
// are spoken, TLS trusts the system's CA bundle. Every wait is bounded: a transfer that stops
// moving aborts after the low-speed window, and a reply head or body past the size bound fails
// instead of growing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"
#include "client/rest/api_error.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client::rest {

// One header line. A sensitive value (the bearer token) is zeroed, its whole buffer, whenever
// it is dropped: on destruction, when it is overwritten, and in the source of a move (a short
// value lives inside the string object, and moving it copies the bytes).
struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs or debug output

  HttpHeader() = default;
  HttpHeader(std::string name, std::string value, bool sensitive = false);
  HttpHeader(const HttpHeader&) = default;
  HttpHeader(HttpHeader&& o) noexcept;
  HttpHeader& operator=(const HttpHeader& o);
  HttpHeader& operator=(HttpHeader&& o) noexcept;
  ~HttpHeader();
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;                 // raw bytes
  // Set when the body broke off after the head arrived; `body` then holds what came.
  std::optional<HttpFailure> body_error;

  std::optional<std::string> header(std::string_view name) const;
};

// The default bound of a reply head and of a reply body: the JSON replies of this API are far
// smaller, so a larger one is a broken or hostile server.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{64} << 20;

// True when the value may go on the wire as a header value: no byte below 0x20 other than the
// tab, and no 0x7F (so no CR or LF can start a second header).
bool is_valid_header_value(std::string_view value);

// True when the URL is an absolute http or https URL the HTTP client can send as it is.
bool is_sendable_url(const std::string& url);

// A step every request passes through before it is sent. It may change the request, or refuse
// it with its own error.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual platform::Expected<void, MiddlewareError> on_request(HttpRequest& request) = 0;
};

class HttpClient {
 public:
  static std::shared_ptr<HttpClient> make(std::vector<std::shared_ptr<Middleware>> middleware = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the middleware, then sends the request on the blocking pool. A failure before the
  // response head arrived is a MiddlewareError (carrying the HTTP error); a failure while reading
  // the body is reported in the response's `body_error`. A cancellation of the awaiting task
  // aborts the transfer within about a second; the call then completes with the send failure.
  platform::rt::Task<platform::Expected<HttpResponse, MiddlewareError>> send(HttpRequest request) const;

  // The same, blocking the calling thread (never call it from a worker).
  platform::Expected<HttpResponse, MiddlewareError> send_blocking(HttpRequest request) const;

  // Connection timeout; the default is 30 s.
  void set_connect_timeout_ms(long ms) { connect_timeout_ms_ = ms; }
  // A transfer that moves under 1 byte/s for this long is aborted as a timeout: before the
  // response head that is a send failure, afterwards a body failure. The default is 60 s;
  // curl counts whole seconds, at least 1.
  void set_low_speed_window(std::chrono::seconds window) { low_speed_seconds_ = std::max<long>(1, window.count()); }
  // The most bytes a reply head, or a reply body, may hold (the default: kMaxReplyBytes).
  void set_max_reply_bytes(std::uint64_t bytes) { max_reply_bytes_ = bytes; }

 private:
  explicit HttpClient(std::vector<std::shared_ptr<Middleware>> middleware);
  platform::Expected<void, MiddlewareError> run_middleware(HttpRequest& request) const;
  platform::Expected<HttpResponse, MiddlewareError> perform(const HttpRequest& request,
                                                            const std::atomic<bool>& cancelled) const;
  void* take_handle() const;
  void give_back(void* handle) const;

  std::vector<std::shared_ptr<Middleware>> middleware_;
  long connect_timeout_ms_ = 30000;
  long low_speed_seconds_ = 60;
  std::uint64_t max_reply_bytes_ = kMaxReplyBytes;
  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;  // idle CURL easy handles, keeping their connections
};

}  // namespace kivo::client::rest
