#include "client/rest/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "platform/secret.hpp"

namespace kivo::client::rest {

namespace {

void wipe(char* p, std::size_t n) { platform::SecretString::wipe(p, n); }
// Zeroes the string's whole buffer, also the bytes past its length: a moved-from short string
// keeps its old characters there.
void wipe(std::string& s) {
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

// Polled by curl during a transfer (at least once a second): non-zero aborts it.
int on_progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange collects from curl's callbacks.
struct Exchange {
  HttpResponse response;
  bool head_complete = false;
  std::uint64_t limit = kMaxReplyBytes;
  std::uint64_t head_bytes = 0;
  bool body_too_large = false;
};

// A declared length past the bound fails before any of the body is read.
bool declares_too_long_a_body(const Exchange& ex) {
  auto length = ex.response.header("content-length");
  if (!length) return false;
  std::uint64_t n = 0;
  for (unsigned char c : *length) {
    if (c < '0' || c > '9') return false;  // curl refuses a malformed length itself
    n = n * 10 + (c - '0');
    if (n > ex.limit) return true;  // also stops before the number could overflow
  }
  return false;
}

// Returning anything but the size handed in makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->response.body.size() + n > ex->limit) {
    ex->body_too_large = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->head_bytes += n;
  if (ex->head_bytes > ex->limit) return 0;  // reported as a failure to send
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): start over.
    ex->response.headers.clear();
    ex->head_complete = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) status = status * 10 + (line[i] - '0');
      ex->response.status = static_cast<std::uint16_t>(status);
    }
    return n;
  }
  if (trim(line).empty()) {
    if (ex->response.status >= 200) {
      ex->head_complete = true;
      if (declares_too_long_a_body(*ex)) {
        ex->body_too_large = true;
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))), false});
  }
  return n;
}

}  // namespace

HttpHeader::HttpHeader(std::string name, std::string value, bool sensitive)
    : name(std::move(name)), value(std::move(value)), sensitive(sensitive) {}

HttpHeader::HttpHeader(HttpHeader&& o) noexcept
    : name(std::move(o.name)), value(std::move(o.value)), sensitive(o.sensitive) {
  if (o.sensitive) wipe(o.value);
}

HttpHeader& HttpHeader::operator=(const HttpHeader& o) {
  if (this == &o) return *this;
  if (sensitive) wipe(value);
  name = o.name;
  value = o.value;
  sensitive = o.sensitive;
  return *this;
}

HttpHeader& HttpHeader::operator=(HttpHeader&& o) noexcept {
  if (this == &o) return *this;
  if (sensitive) wipe(value);
  name = std::move(o.name);
  value = std::move(o.value);
  sensitive = o.sensitive;
  if (o.sensitive) wipe(o.value);
  return *this;
}

HttpHeader::~HttpHeader() {
  if (sensitive) wipe(value);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_sendable_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    std::string_view s(scheme);
    ok = s == "http" || s == "https";
    curl_free(scheme);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  // Control bytes and spaces never reach the wire as part of a URL.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) ok = false;
  return ok;
}

std::shared_ptr<HttpClient> HttpClient::make(std::vector<std::shared_ptr<Middleware>> middleware) {
  global_init();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(middleware)));
}

HttpClient::HttpClient(std::vector<std::shared_ptr<Middleware>> middleware) : middleware_(std::move(middleware)) {}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) const {
  curl_easy_reset(static_cast<CURL*>(handle));  // keeps the handle's live connections
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

platform::Expected<void, MiddlewareError> HttpClient::run_middleware(HttpRequest& request) const {
  for (const auto& m : middleware_) {
    if (auto r = m->on_request(request); !r) return r;
  }
  return {};
}

namespace {

// Runs `job` on the blocking pool and completes on the caller's executor. A cancellation of the
// awaiting task sets `cancelled`, which the transfer polls, so a dropped call stops sending.
// Both pointers refer to the awaiting frame, which outlives the operation; the initiation holds
// nothing with a destructor (GCC 12 may destroy what a co_await expression holds twice).
template <class Job, class Token>
auto async_on_blocking_pool(Job* job, std::atomic<bool>* cancelled, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [job, cancelled](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(platform::rt::Runtime::global().blocking_executor(),
                   [job, handler = std::move(handler), work = std::move(work)]() mutable {
                     (*job)();
                     auto ex = work.get_executor();
                     asio::dispatch(ex, [handler = std::move(handler)]() mutable {
                       auto slot = asio::get_associated_cancellation_slot(handler);
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)();
                     });
                   });
      },
      token);
}

}  // namespace

platform::rt::Task<platform::Expected<HttpResponse, MiddlewareError>> HttpClient::send(HttpRequest request) const {
  // The middleware runs on the caller's task, where its trace context is current.
  if (auto r = run_middleware(request); !r) co_return platform::Unexpected(std::move(r).error());
  std::atomic<bool> cancelled{false};
  std::optional<platform::Expected<HttpResponse, MiddlewareError>> outcome;
  auto job = [&] { outcome.emplace(perform(request, cancelled)); };
  co_await async_on_blocking_pool(&job, &cancelled, asio::use_awaitable);
  co_return std::move(*outcome);
}

platform::Expected<HttpResponse, MiddlewareError> HttpClient::send_blocking(HttpRequest request) const {
  if (auto r = run_middleware(request); !r) return platform::Unexpected(std::move(r).error());
  std::atomic<bool> never{false};
  return perform(request, never);
}

platform::Expected<HttpResponse, MiddlewareError> HttpClient::perform(const HttpRequest& request,
                                                                    const std::atomic<bool>& cancelled) const {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (!curl) {
    return platform::Unexpected(MiddlewareError{HttpError{"error sending request", request.url}});
  }
  Exchange ex;
  ex.limit = max_reply_bytes_;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    // "Name;" sends an empty value; "Name:" with nothing after it would drop the header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
    wipe(line);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  // No deadline on a whole transfer (a large reply may take long), but one that stops moving
  // is given up: a service that accepts and never answers cannot hold a thread forever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed_seconds_);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
  CURLcode code = curl_easy_perform(curl);
  // Header lines may hold the bearer token: zero curl's copies before they are freed.
  for (curl_slist* h = headers; h != nullptr; h = h->next) wipe(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  give_back(curl);

  if (code == CURLE_OK) return std::move(ex.response);
  if (ex.head_complete) {
    HttpFailure failure{HttpError{"request or response body error", request.url}};
    failure.timeout = code == CURLE_OPERATION_TIMEDOUT;
    if (ex.body_too_large) {
      failure.cause = "response body larger than " + std::to_string(ex.limit) + " bytes";
      ex.response.body.clear();
      ex.response.body.shrink_to_fit();
    } else {
      failure.cause = curl_easy_strerror(code);
      if (errbuf[0] != '\0') failure.cause += std::string(": ") + errbuf;
    }
    ex.response.body_error = std::move(failure);
    return std::move(ex.response);
  }
  // Everything before a complete head (refused, timed out, stalled, a head past the bound) is a
  // failure to send.
  return platform::Unexpected(MiddlewareError{HttpError{"error sending request", request.url}});
}

}  // namespace kivo::client::rest
