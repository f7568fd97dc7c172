/*
 * Holds its own process-wide propagator behind a mutex, separate from the tracing module's, and
 * uses it to stamp each outgoing request with a traceparent header.
 */
#include "client/rest/traceparent.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/tracing.hpp"

namespace kivo::client::rest {

namespace {
std::mutex& propagator_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const TracePropagator>& propagator_slot() {
  static std::shared_ptr<const TracePropagator> p;
  return p;
}
}  // namespace

TracePropagator set_trace_propagator(TracePropagator propagator) {
  std::lock_guard lock(propagator_mutex());
  // The old pointer is moved out, so the previous propagator is returned to the caller by value.
  auto previous = std::move(propagator_slot());
  propagator_slot() = propagator ? std::make_shared<const TracePropagator>(std::move(propagator)) : nullptr;
  return previous ? *previous : TracePropagator{};
}

std::optional<std::string> current_traceparent() {
  std::shared_ptr<const TracePropagator> p;
  {
    std::lock_guard lock(propagator_mutex());
    p = propagator_slot();
  }
  if (!p) return std::nullopt;
  return (*p)();
}

platform::Expected<void, MiddlewareError> TraceparentMiddleware::on_request(HttpRequest& request) {
  auto value = current_traceparent();
  // A propagator's value that is not a clean header value is left out rather than sent.
  if (value && (value->empty() || !is_valid_header_value(*value))) value.reset();
  if (value) {
    // Any traceparent already on the request is removed so that exactly one is sent.
    std::erase_if(request.headers, [](const HttpHeader& h) { return h.name == "traceparent"; });
    request.headers.push_back({"traceparent", *value, false});
  }
  // The event is recorded for every request, with an empty traceparent when none was added.
  KIVO_EVENT(platform::tracing::Level::Debug, "kivo_sdk::client::middleware", "outgoing request",
             {"traceparent", value.value_or("")}, {"url", request.url});
  // The request is never failed here.
  return {};
}

}  // namespace kivo::client::rest
