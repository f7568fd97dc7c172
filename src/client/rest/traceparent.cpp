#include "client/rest/traceparent.hpp"

#include <algorithm>

#include "client/rest/rest_tracing.hpp"

namespace kivo::client::rest {

platform::Expected<void, MiddlewareError> TraceparentMiddleware::on_request(HttpRequest& request) {
  auto value = tracing::current_traceparent();
  // A propagator's value that is not a clean header value is left out rather than sent.
  if (value && (value->empty() || !is_valid_header_value(*value))) value.reset();
  if (value) {
    std::erase_if(request.headers, [](const HttpHeader& h) { return h.name == "traceparent"; });
    request.headers.push_back({"traceparent", *value, false});
  }
  tracing::emit(tracing::Level::Debug, "kivo_sdk::client::middleware", "outgoing request",
                {{"traceparent", value.value_or("")}, {"url", request.url}});
  return {};
}

}  // namespace kivo::client::rest
