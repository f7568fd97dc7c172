/*
 * Builds ServiceClient through create and through ServiceClientBuilder without contacting any
 * server. The tests then check the resulting configuration: the REST base path, the bearer token,
 * the user agent, the retry defaults, and that a gRPC channel object exists.
 * AuthInterceptor::from_api_key is checked on its own for which keys produce an Authorization
 * value.
 */
#include "client/service_client.hpp"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

TEST(ServiceClientConstruction, RestBaseIsTheUrlWithV1AppendedUnchanged) {
  struct Case {
    std::string base;
    std::string path;
  };
  // "/v1" is appended as is, with no normalisation: a trailing slash gives a double slash, and an
  // existing /v1 is repeated.
  const Case table[] = {
      {"http://127.0.0.1:1", "http://127.0.0.1:1/v1"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1//v1"},
      {"http://127.0.0.1:1/v1", "http://127.0.0.1:1/v1/v1"},
  };
  for (const auto& c : table) {
    auto client = ServiceClient::create("key", c.base, "http://127.0.0.1:1");
    ASSERT_TRUE(client.has_value()) << c.base;
    EXPECT_EQ((*client)->config().base_path, c.path);
    ASSERT_TRUE((*client)->config().bearer_access_token.has_value());
    EXPECT_EQ((*client)->config().bearer_access_token->expose(), "key");
    EXPECT_EQ((*client)->config().user_agent, client_user_agent());
  }
}

TEST(ServiceClientConstruction, InvalidGrpcUrlsFail) {
  // Each of these must be rejected by create; only the gRPC URL varies, and the REST base stays
  // valid.
  for (const char* url : {"", "http://127.0.0.1: 1", "no scheme here", "://host", "http://"}) {
    auto client = ServiceClient::create("k", "http://127.0.0.1:1", url);
    EXPECT_FALSE(client.has_value()) << url;
  }
}

TEST(ServiceClientConstruction, PlainAndTlsSchemesBuildWithoutConnecting) {
  for (const char* url :
       {"http://127.0.0.1:9", "HTTPS://127.0.0.1:9", "http://[::1]:9", "grpc://localhost"}) {
    auto client = ServiceClient::create("k", "http://127.0.0.1:1", url);
    ASSERT_TRUE(client.has_value()) << url << ": " << client.error().message;
    // A channel object exists even though nothing listens on these ports, so building a client
    // does not open a connection.
    EXPECT_NE((*client)->channel(), nullptr);
  }
}

TEST(ServiceClientConstruction, BuilderDefaults) {
  auto client = ServiceClientBuilder().vcs_url("http://127.0.0.1:9").build();
  ASSERT_TRUE(client.has_value());
  const auto& cfg = (*client)->config();
  // When the builder is given no API key, no bearer token is set.
  EXPECT_FALSE(cfg.bearer_access_token.has_value());
  EXPECT_EQ(cfg.user_agent, client_user_agent());
  EXPECT_EQ((*client)->retry_config().initial_interval, std::chrono::milliseconds(100));
  EXPECT_EQ((*client)->retry_config().max_elapsed_time, std::chrono::seconds(30));
  EXPECT_NE(client_user_agent().find("0.0.0"), std::string::npos);
}

TEST(AuthorizationValue, KeysWithBytesOutsidePrintableAsciiGiveTheEmptyValue) {
  struct Case {
    std::optional<SecretText> key;
    std::string value;
  };
  // An absent key, or any key holding a control byte or a byte above 0x7E, gives an empty value.
  // An empty key still gives "Bearer " and counts as non-empty.
  const Case table[] = {
      {std::nullopt, ""},
      {SecretText("line\nfeed"), ""},
      {SecretText("tab\there"), ""},
      {SecretText("caf\xC3\xA9"), ""},
      {SecretText("del\x7F"), ""},
      {SecretText(""), "Bearer "},
      {SecretText("abc-123_~ ok"), "Bearer abc-123_~ ok"},
  };
  for (const auto& c : table) {
    auto auth = AuthInterceptor::from_api_key(c.key);
    EXPECT_EQ(auth.value_for_tests().expose(), c.value);
    // empty() must agree with whether the value is empty, including for the "Bearer " case.
    EXPECT_EQ(auth.empty(), c.value.empty());
  }
}

}  // namespace
}  // namespace kivo::client
