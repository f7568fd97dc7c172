/*
 * Checks the display and debug text of the client's errors: a VcsError built from a gRPC status, a
 * RestError from an HTTP answer or a transport failure, and an SdkError wrapping either one. The
 * display text gives the code's description, then the quoted and escaped message, then the source,
 * and never shows details or metadata. REST answers are sorted into server or client errors by
 * status range, and SdkError's text is its inner error's text.
 */
#include "client/errors.hpp"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

struct CodeCase {
  int code;
  const char* description;
};

TEST(VcsErrorText, EveryCodeHasItsDescription) {
  const CodeCase table[] = {
      {0, "The operation completed successfully"},
      {1, "The operation was cancelled"},
      {2, "Unknown error"},
      {3, "Client specified an invalid argument"},
      {4, "Deadline expired before operation could complete"},
      {5, "Some requested entity was not found"},
      {6, "Some entity that we attempted to create already exists"},
      {7, "The caller does not have permission to execute the specified operation"},
      {8, "Some resource has been exhausted"},
      {9, "The system is not in a state required for the operation's execution"},
      {10, "The operation was aborted"},
      {11, "Operation was attempted past the valid range"},
      {12, "Operation is not implemented or not supported"},
      {13, "Internal error"},
      {14, "The service is currently unavailable"},
      {15, "Unrecoverable data loss or corruption"},
      {16, "The request does not have valid authentication credentials"},
  };
  for (const auto& c : table) {
    // The raw integer goes through status_code_from_int. The empty message leaves the whole
    // message part out of the text, not just its value.
    VcsError e{GrpcStatus::make(status_code_from_int(c.code), "")};
    EXPECT_EQ(to_string(e), std::string("code: '") + c.description + "'") << c.code;
  }
}

TEST(VcsErrorText, MessageIsQuotedWithEscapes) {
  struct Case {
    std::string message;
    std::string text;
  };
  const Case table[] = {
      {"server returned empty commit", "code: 'Internal error', message: \"server returned empty commit\""},
      {"say \"hi\"", "code: 'Internal error', message: \"say \\\"hi\\\"\""},
      {"a\\b", "code: 'Internal error', message: \"a\\\\b\""},
      {"l1\nl2\tx\x01", "code: 'Internal error', message: \"l1\\nl2\\tx\\u{1}\""},
      {"caf\xC3\xA9", "code: 'Internal error', message: \"caf\xC3\xA9\""},
  };
  for (const auto& c : table) {
    VcsError e{GrpcStatus::make(StatusCode::kInternal, c.message)};
    EXPECT_EQ(to_string(e), c.text);
  }
}

TEST(VcsErrorText, SourceFollowsAndDetailsAndMetadataNeverShow) {
  auto s = GrpcStatus::make(StatusCode::kUnavailable, "down");
  s.details = "secret-detail";
  s.metadata.emplace_back("x-meta", "hidden");
  // The text lists code, message and then source, and the source is printed unquoted.
  s.source = "ConnectError(refused)";
  EXPECT_EQ(to_string(VcsError{s}),
            "code: 'The service is currently unavailable', message: \"down\", source: ConnectError(refused)");
}

TEST(VcsErrorDebug, NamesTheVariantAndCode) {
  auto d = debug_string(VcsError{GrpcStatus::make(StatusCode::kNotFound, "x")});
  // rfind with position 0 is a prefix test, so only the start of the debug text is fixed.
  EXPECT_EQ(d.rfind("Grpc(Status { code: NotFound, message: \"x\"", 0), 0u) << d;
}

TEST(RestErrorText, StatusAnswersAndTransportFailures) {
  struct Case {
    RestError error;
    std::string text;
  };
  // An HTTP answer always prints as "http <status>: <body>", even with an empty body. A transport
  // failure adds "for url (...)" only when it has a URL, and wrapping it in a middleware error
  // adds nothing. A JSON error adds its position except when line and column are 0.
  const Case table[] = {
      {RestError::from_response(404, ""), "http 404: "},
      {RestError::from_response(429, "slow down"), "http 429: slow down"},
      {RestError::from_response(503, "{\"e\":1}"), "http 503: {\"e\":1}"},
      {RestError{HttpError{"error sending request", "https://h/v1/x"}},
       "error sending request for url (https://h/v1/x)"},
      {RestError{HttpError{"builder error", std::nullopt}}, "builder error"},
      {RestError{MiddlewareError{HttpError{"error sending request", "u"}}},
       "error sending request for url (u)"},
      {RestError{MiddlewareError{std::string("middleware broke")}}, "middleware broke"},
      {RestError{JsonError{"expected value", 1, 5}}, "expected value at line 1 column 5"},
      {RestError{JsonError{"unsupported content type", 0, 0}}, "unsupported content type"},
      {RestError{IoError::other("disk gone")}, "disk gone"},
  };
  for (const auto& c : table) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(RestErrorKind, ServerRangeIsServerErrorElseClientError) {
  // 500 and 599 are the edges of the server range; 499 and 429 fall outside it.
  EXPECT_TRUE(std::holds_alternative<RestServerError>(RestError::from_response(500, "").detail));
  EXPECT_TRUE(std::holds_alternative<RestServerError>(RestError::from_response(599, "").detail));
  EXPECT_TRUE(std::holds_alternative<RestClientError>(RestError::from_response(499, "").detail));
  EXPECT_TRUE(std::holds_alternative<RestClientError>(RestError::from_response(429, "").detail));
}

TEST(SdkErrorText, IsExactlyTheInnerText) {
  SdkError vcs{VcsError{GrpcStatus::make(StatusCode::kUnavailable, "")}};
  EXPECT_EQ(to_string(vcs), "code: 'The service is currently unavailable'");
  SdkError rest{RestError::from_response(404, "nope")};
  EXPECT_EQ(to_string(rest), "http 404: nope");
  EXPECT_TRUE(vcs.is_vcs());
  EXPECT_TRUE(rest.is_rest());
}

}  // namespace
}  // namespace kivo::client
