/*
 * Checks the REST client's pure helpers against tables of worked inputs: form encoding of path
 * segments and the URLs built from them, content-type classification and which header value
 * counts, lossy UTF-8 of bodies, header value checks, zeroing of sensitive header storage, and
 * request building. Each test loops over its cases and tags a failure with the input, so one bad
 * case does not hide the others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "client/rest/content_type.hpp"
#include "client/rest/http_client.hpp"
#include "client/rest/repo_api.hpp"
#include "client/rest/url_encoding.hpp"

namespace rest = kivo::client::rest;

// Spaces become '+', and '~' is escaped while "*-._" stay. "." and ".." alone are escaped so a
// segment cannot be read as a path step, while "...", ".hidden" and "a..b" stay as they are.
TEST(RestEncoding, PathSegmentsUseFormEncoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"acme", "acme"},
      {"my org/x", "my+org%2Fx"},
      {"a~b", "a%7Eb"},
      {"*-._", "*-._"},
      {"é", "%C3%A9"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      {"100%", "100%25"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::encode_path_segment(c.in), c.out) << c.in;
}

// Query parameters appear in the order cursor, limit, tags, and only when set; limit goes out
// unchecked, even as -5.
TEST(RestEncoding, RequestUrls) {
  const std::string base = "http://127.0.0.1:1/v1";
  EXPECT_EQ(rest::list_repos_url(base, "my org/x", std::nullopt, std::nullopt, std::nullopt),
            "http://127.0.0.1:1/v1/my+org%2Fx/repos");
  EXPECT_EQ(rest::list_repos_url(base, "acme", std::string("a b&c"), std::nullopt, std::nullopt),
            "http://127.0.0.1:1/v1/acme/repos?cursor=a+b%26c");
  EXPECT_EQ(rest::list_repos_url(base, "acme", std::string("c"), -5, std::string("k:v")),
            "http://127.0.0.1:1/v1/acme/repos?cursor=c&limit=-5&tags=k%3Av");
  EXPECT_EQ(rest::list_repos_url(base, "acme", std::nullopt, 10, std::nullopt),
            "http://127.0.0.1:1/v1/acme/repos?limit=10");
  EXPECT_EQ(rest::get_repo_url(base, "..", ".."), "http://127.0.0.1:1/v1/%2E%2E/%2E%2E");
  EXPECT_EQ(rest::get_repo_url(base, "acme", "web site"), "http://127.0.0.1:1/v1/acme/web+site");
}

// The cases show classification is case-sensitive, allows no leading space, and takes loose forms
// such as "applicationjson" and "application/vnd.jsonish" as Json, while only text/plain counts as
// Text.
TEST(RestEncoding, ContentTypeClassification) {
  using K = rest::ContentType::Kind;
  struct Case {
    std::string value;
    K kind;
  } cases[] = {
      {"application/json", K::Json},
      {"application/json; charset=utf-8", K::Json},
      {"application/problem+json", K::Json},
      {"application/vnd.jsonish", K::Json},
      {"applicationjson", K::Json},
      {"APPLICATION/JSON", K::Unsupported},
      {"Application/json", K::Unsupported},
      {" application/json", K::Unsupported},
      {"application", K::Unsupported},
      {"text/json", K::Unsupported},
      {"text/plain", K::Text},
      {"text/plain; charset=utf-8", K::Text},
      {"text/plai", K::Unsupported},
      {"Text/plain", K::Unsupported},
      {"text/html", K::Unsupported},
      {"application/octet-stream", K::Unsupported},
      {"", K::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::classify_content_type(c.value).kind, c.kind) << c.value;
}

// An absent header counts as application/octet-stream, as does a value with a control byte or a
// non-ASCII byte; a tab is kept.
TEST(RestEncoding, ContentTypeHeaderThatCounts) {
  EXPECT_EQ(rest::effective_content_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(rest::effective_content_type(std::string("application/json")), "application/json");
  EXPECT_EQ(rest::effective_content_type(std::string("text/plain;\tq=1")), "text/plain;\tq=1");
  EXPECT_EQ(rest::effective_content_type(std::string("application/json\x01")), "application/octet-stream");
  EXPECT_EQ(rest::effective_content_type(std::string("application/j\xC3\xA9son")), "application/octet-stream");
}

// Bad bytes become U+FFFD (EF BF BD). A truncated multi-byte start gives one replacement, but a
// surrogate encoding or the overlong C0 AF gives one per byte.
TEST(RestEncoding, BodiesBecomeUtf8WithReplacements) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},           // surrogate encodings are invalid byte by byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::utf8_lossy(c.in), c.out);
}

// Tab and bytes above 0x7f pass; CR, LF, NUL and DEL fail, so a value cannot carry a second header
// line.
TEST(RestEncoding, HeaderValuesWithControlBytesAreRefused) {
  EXPECT_TRUE(rest::is_valid_header_value("Bearer abc"));
  EXPECT_TRUE(rest::is_valid_header_value("Bearer a\tb"));
  EXPECT_TRUE(rest::is_valid_header_value("Bearer caf\xC3\xA9"));
  EXPECT_FALSE(rest::is_valid_header_value("Bearer a\r\nx-evil: 1"));
  EXPECT_FALSE(rest::is_valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(rest::is_valid_header_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(rest::is_valid_header_value("Bearer a\x7f"));
}

// A short bearer value lives inside the string object itself, so whatever drops a sensitive
// header must zero the object's own storage, not only a heap buffer. Each case drops a header
// built in a buffer of the test's and looks for the value in that buffer afterwards.
TEST(RestEncoding, SensitiveHeaderValuesLeaveNoCopyBehind) {
  using Header = rest::HttpHeader;
  const std::string key = "k9x7q";
  const std::string value = "Bearer " + key;
  struct Case {
    const char* name;
    std::function<void(Header&)> drop;
  };
  const std::vector<Case> cases = {
      {"destroyed", [](Header&) {}},
      {"moved from", [](Header& h) { Header taken(std::move(h)); }},
      {"moved-assigned from",
       [](Header& h) {
         Header taken;
         taken = std::move(h);
       }},
      {"overwritten", [](Header& h) { h = Header{"user-agent", "x", false}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Placement new in a local buffer keeps the object's bytes readable after its destructor runs,
    // so the search can see any copy left in the object itself.
    alignas(Header) unsigned char storage[sizeof(Header)];
    auto holds_secret = [&] {
      return std::search(storage, storage + sizeof storage, key.begin(), key.end()) != storage + sizeof storage;
    };
    auto* header = new (storage) Header{"authorization", value, true};
    ASSERT_TRUE(holds_secret());  // the value sits in the object, as assumed
    c.drop(*header);
    // The destructor is called explicitly for every case, moved-from and overwritten included,
    // since placement new has no matching delete.
    header->~Header();
    EXPECT_FALSE(holds_secret());
  }
}

// build_request adds authorization and User-Agent only when they are set, refuses a header value
// with control bytes as "builder error", and refuses URLs that are empty, relative, not http(s),
// or contain a space.
TEST(RestEncoding, BuildingARequestChecksUrlAndHeaders) {
  rest::ApiConfiguration config;
  config.base_path = "http://127.0.0.1:9/v1";
  config.user_agent = "kivo-test/1";
  config.bearer_access_token = kivo::platform::SecretString("secret");
  auto ok = rest::build_request(config, rest::get_repo_url(config.base_path, "acme", "web"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header("authorization"), "Bearer secret");
  EXPECT_EQ(ok->header("User-Agent"), "kivo-test/1");

  config.bearer_access_token = kivo::platform::SecretString("secret\r\nx-injected: 1");
  auto bad_key = rest::build_request(config, "http://127.0.0.1:9/v1/acme/web");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(kivo::client::to_string(bad_key.error().error), "builder error");

  config.bearer_access_token.reset();
  config.user_agent = "agent\n";
  EXPECT_FALSE(rest::build_request(config, "http://127.0.0.1:9/v1/acme/web"));

  config.user_agent.reset();
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/v1/x", "http://127.0.0.1/v1/a b", "/v1/acme"})
    EXPECT_FALSE(rest::build_request(config, url)) << url;
  auto bare = rest::build_request(config, "https://127.0.0.1/v1/acme/repos");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->headers.empty());
}
