// TraceparentMiddleware: the request middleware every organisation's REST client carries. It
// adds the W3C "traceparent" header of the current trace context and records the debug event
// "outgoing request" with the fields `traceparent` and `url`.
//
// The trace context comes from a process-wide propagator; none is installed by default, and
// without one nothing is added. No state of its own; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/rest/http_client.hpp"

namespace kivo::client::rest {

// Gives the "traceparent" value of the current trace context, or none.
using TracePropagator = std::function<std::optional<std::string>()>;

// Installs (or, with an empty function, removes) the propagator; returns the previous one.
TracePropagator set_trace_propagator(TracePropagator propagator);
std::optional<std::string> current_traceparent();

class TraceparentMiddleware final : public Middleware {
 public:
  platform::Expected<void, MiddlewareError> on_request(HttpRequest& request) override;
};

}  // namespace kivo::client::rest
