/*
 * Renders an HTTP client failure in its debug form, adding the timeout, connect and source fields
 * only when set.
 */
#include "client/rest/api_error.hpp"

namespace kivo::client::rest {

std::string debug_string(const HttpFailure& f) {
  std::string out = "Error { text: " + client::quoted(to_string(f.error));
  if (f.timeout) out += ", timeout: true";
  if (f.connect) out += ", connect: true";
  if (!f.cause.empty()) out += ", source: " + client::quoted(f.cause);
  return out + " }";
}

}  // namespace kivo::client::rest
