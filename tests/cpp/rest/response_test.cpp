// How a received response becomes a model or an ApiError, without the network.
#include <gtest/gtest.h>

#include "client/rest/repo_api.hpp"

namespace rest = kivo::client::rest;
using kivo::client::to_string;

namespace {

// Builds a response without any network. The Content-Type header is added only when content_type
// is set, so std::nullopt stands for a response that has no such header at all.
rest::HttpResponse answer(std::uint16_t status, std::optional<std::string> content_type, std::string body) {
  rest::HttpResponse r;
  r.status = status;
  if (content_type) r.headers.push_back({"Content-Type", *content_type, false});
  r.body = std::move(body);
  return r;
}

// A body that parses as a list page (all three fields present, repos empty), so a case using it
// can fail only by its status or content type.
const std::string kPage = R"({"next_cursor":"n","has_more":true,"repos":[]})";

}  // namespace

// Status is judged first: from 400 up, the result is a response error whatever the body. Below 400
// the content type is checked, then the JSON. For example, 399 with application/json and "oops"
// reaches the parser and fails at column 1. A missing header, or one holding a control byte, is
// reported as application/octet-stream.
TEST(RestResponses, AreClassifiedByStatusThenContentType) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> content_type;
    std::string body;
    std::string expected;  // "ok", "response <status>", or the Json error text
  } cases[] = {
      {200, "application/json", kPage, "ok"},
      {201, "application/json; charset=utf-8", kPage, "ok"},
      {302, "application/json", kPage, "ok"},  // a redirect that reaches us is parsed like a success
      {100, "application/json", kPage, "ok"},
      {200, std::nullopt, kPage,
       "Received `application/octet-stream` content type response that cannot be converted to "
       "`models::ListRepos200Response`"},
      {200, std::string("application/json\x01"), kPage,
       "Received `application/octet-stream` content type response that cannot be converted to "
       "`models::ListRepos200Response`"},
      {200, "text/plain; charset=utf-8", kPage,
       "Received `text/plain` content type response that cannot be converted to `models::ListRepos200Response`"},
      {200, "text/html", "<p>", "Received `text/html` content type response that cannot be converted to "
                                "`models::ListRepos200Response`"},
      {200, "application/json", "{}", "missing field `next_cursor` at line 1 column 2"},
      {399, "application/json", "oops", "expected value at line 1 column 1"},
      {400, "text/html", "bad", "response 400"},
      {599, std::nullopt, "", "response 599"},
  };
  // Each outcome is turned into the form of `expected`: success becomes "ok", a response error is
  // reduced to its status, and any other error to its text.
  for (const auto& c : cases) {
    auto r = rest::read_list_repos_response(answer(c.status, c.content_type, c.body));
    std::string got;
    if (r) got = "ok";
    else if (const auto* rc = r.error().response()) got = "response " + std::to_string(rc->status);
    else got = to_string(kivo::client::rest::to_rest_error(r.error()));
    // Printing status and body identifies which row failed.
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
  }
}

TEST(RestResponses, ErrorBodiesAreDecodedLossily) {
  // The byte 0xFF is not valid UTF-8.
  auto r = rest::read_get_repo_response(answer(503, "text/plain", "busy \xFF"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(rest::is_transient_rest_error(r.error()));
  auto error = rest::to_rest_error(r.error());
  // The bad byte becomes the replacement character U+FFFD instead of making the read fail.
  EXPECT_EQ(to_string(error), "http 503: busy \xEF\xBF\xBD");
  EXPECT_TRUE(std::holds_alternative<kivo::client::RestServerError>(error.detail));
}

TEST(RestResponses, BrokenBodiesAreHttpErrors) {
  auto broken = answer(200, "application/json", "{\"next");
  // A transport failure is set next to a truncated JSON body. The read reports the transport
  // failure, not a JSON error.
  broken.body_error = rest::HttpFailure{kivo::client::HttpError{"request or response body error", "http://h/v1/o/repos"}};
  auto r = rest::read_list_repos_response(broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_http());
  EXPECT_FALSE(rest::is_transient_rest_error(r.error()));
  EXPECT_EQ(to_string(rest::to_rest_error(r.error())), "request or response body error for url (http://h/v1/o/repos)");
  // Only the timeout flag changes, and that alone makes the same failure transient.
  broken.body_error->timeout = true;
  EXPECT_TRUE(rest::is_transient_rest_error(rest::read_list_repos_response(broken).error()));
}

TEST(RestResponses, TransientRule) {
  for (int status = 400; status <= 599; ++status) {
    auto r = rest::read_get_repo_response(answer(static_cast<std::uint16_t>(status), "text/plain", ""));
    // Across 400 to 599, only these four statuses count as transient.
    bool expected = status == 429 || status == 502 || status == 503 || status == 504;
    EXPECT_EQ(rest::is_transient_rest_error(r.error()), expected) << status;
  }
  // Errors that carry no response: JSON and builder failures are not transient, while a failure to
  // send through middleware is.
  rest::ApiError<rest::GetRepoError> json{kivo::client::JsonError{"x"}};
  EXPECT_FALSE(rest::is_transient_rest_error(json));
  rest::ApiError<rest::GetRepoError> sending{kivo::client::MiddlewareError{kivo::client::HttpError{"error sending request", {}}}};
  EXPECT_TRUE(rest::is_transient_rest_error(sending));
  rest::ApiError<rest::GetRepoError> builder{rest::HttpFailure::builder()};
  EXPECT_FALSE(rest::is_transient_rest_error(builder));
}
