// TraceparentMiddleware: the request middleware every organisation's REST client carries. It
// adds the W3C "traceparent" header of the current trace context (nothing when no propagator
// is installed, which is the default) and records the event "outgoing request" with the fields
// `traceparent` and `url`. No state of its own; thread-safe.
#pragma once

#include "client/rest/http_client.hpp"

namespace kivo::client::rest {

class TraceparentMiddleware final : public Middleware {
 public:
  platform::Expected<void, MiddlewareError> on_request(HttpRequest& request) override;
};

}  // namespace kivo::client::rest
