// The REST client's HTTP client: GET requests over libcurl, run on the runtime's blocking
// pool, passed first through a list of request middleware.
//
// One HttpClient per organisation, shared (std::shared_ptr) by every copy of its configuration;
// it keeps idle curl handles so that connections are reused. Thread-safe: any number of requests
// may run at once. Requests are sent exactly as built: redirects are not followed, the path is
// not normalised, only http and https are spoken, TLS trusts the system's CA bundle.
#pragma once

#include <atomic>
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

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs or debug output
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  // Zeroes the values of sensitive headers (the bearer token) before they are freed.
  ~HttpRequest();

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

 private:
  explicit HttpClient(std::vector<std::shared_ptr<Middleware>> middleware);
  platform::Expected<void, MiddlewareError> run_middleware(HttpRequest& request) const;
  platform::Expected<HttpResponse, MiddlewareError> perform(const HttpRequest& request,
                                                            const std::atomic<bool>& cancelled) const;
  void* take_handle() const;
  void give_back(void* handle) const;

  std::vector<std::shared_ptr<Middleware>> middleware_;
  long connect_timeout_ms_ = 30000;
  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;  // idle CURL easy handles, keeping their connections
};

}  // namespace kivo::client::rest
