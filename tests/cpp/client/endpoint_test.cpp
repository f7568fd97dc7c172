// The gRPC endpoint read from `vcs_url`: target, default ports, TLS by scheme, and the URLs
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/endpoint.hpp"

namespace kivo::client {
namespace {

// The target is host and port. The port defaults to 443 for https and 80 otherwise, and the scheme
// is matched without regard to case. Path, query and fragment are dropped, IPv6 brackets are kept,
// and TLS is on only for https.
TEST(Endpoint, TargetIsTheAuthorityWithTheSchemesDefaultPort) {
  struct Case {
    std::string url, target;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"https://vcs.example.com", "vcs.example.com:443", true},
      {"HTTPS://vcs.example.com/path?q#f", "vcs.example.com:443", true},
      {"http://127.0.0.1:50051", "127.0.0.1:50051", false},
      {"grpc+x.y-z://host", "host:80", false},
      {"http://[::1]", "[::1]:80", false},
      {"https://[::1]:8443/", "[::1]:8443", true},
      {"http://host?x=1", "host:80", false},
  };
  for (const auto& c : cases) {
    const auto got = channel_target(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message;
    EXPECT_EQ(got->target, c.target) << c.url;
    EXPECT_EQ(got->tls, c.tls) << c.url;
  }
}

TEST(Endpoint, RefusesWhatIsNotSchemeAndAuthority) {
  EXPECT_EQ(channel_target("").error().message, "invalid URI: empty string");
  // The refused URLs are: no scheme, an empty scheme, a leading digit or underscore in the scheme,
  // a missing or empty host, user info, a space, a control byte, or non-ASCII bytes. Each is
  // echoed in full after "invalid URI: ".
  for (const std::string url : {"vcs.example.com", "://host", "1http://host", "ht_tp://host", "http://",
                                "http:///path", "http://user@host", "http://ho st", "http://h\x7f",
                                "http://caf\xc3\xa9", "\xc3\xa9://host"}) {
    const auto got = channel_target(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message, "invalid URI: " + url);
  }
}

}  // namespace
}  // namespace kivo::client
