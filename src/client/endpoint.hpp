// The service's gRPC endpoint as configured (`vcs_url`): the URL read into the channel target
// gRPC connects to and whether the channel uses TLS.
//
// The URL is scheme "://" authority, then an optional path, query or fragment that is ignored.
// The scheme is a letter followed by letters, digits, "+", "-" or "."; the authority is not empty
// and holds no user information ("@"); no byte of the URL is a space, a control character or
// outside ASCII. The channel uses TLS for the scheme "https" (in any case) and is plain for any
// other; an authority without a port gets the scheme's default one (443 for TLS, else 80).
//
// Pure functions on values: thread-safe, no state, no I/O. Calls the standard library only.
#pragma once

#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace kivo::client {

// The gRPC transport's construction error: an invalid URI, or no trusted root certificate.
struct TransportError {
  std::string message;
};

struct ChannelTarget {
  std::string target;  // host[:port] as gRPC takes it, always with a port
  bool tls = false;
};

// The target for `url`, or "invalid URI: {url}" ("invalid URI: empty string" for "").
platform::Expected<ChannelTarget, TransportError> channel_target(std::string_view url);

// Whether an authority names its port: a ":" after the last "]" (an IPv6 literal's own colons
// are inside the brackets).
bool has_port(std::string_view authority);

}  // namespace kivo::client
