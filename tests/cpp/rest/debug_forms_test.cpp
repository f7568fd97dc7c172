// The debug forms that the retry and error events carry.
#include <gtest/gtest.h>

#include "client/rest/api_error.hpp"
#include "client/rest_retry.hpp"

namespace rest = kivo::client::rest;
using namespace std::chrono_literals;

// Whole units print bare ("10s"); fractions keep only the digits they need ("1.5µs", "103.25ms"),
// up to all nine ("1.000000001s").
TEST(RestDebugForms, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0ns"},           {7ns, "7ns"},       {1500ns, "1.5µs"},     {100ms, "100ms"},
      {103'250'000ns, "103.25ms"}, {1500ms, "1.5s"}, {10s, "10s"}, {1'000'000'001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::client::debug_duration(c.d), c.text);
}

TEST(RestDebugForms, ApiErrors) {
  rest::ResponseContent<rest::GetRepoError> rc{404, "{\"error\":{\"code\":\"c\",\"message\":\"m\"}}", std::nullopt};
  rc.entity.emplace();
  // The entity is filled through its ErrorEntity base from the parsed body; the debug form then
  // names the variant Status400 even though the status is 404.
  static_cast<rest::ErrorEntity&>(*rc.entity) = *rest::parse_error_entity(rc.content);
  EXPECT_EQ(rest::debug_string(rest::ApiError<rest::GetRepoError>{rc}),
            "ResponseError(ResponseContent { status: 404, content: \"{\\\"error\\\":{\\\"code\\\":\\\"c\\\","
            "\\\"message\\\":\\\"m\\\"}}\", entity: Some(Status400(ListApiKeys400Response { error: "
            "ListApiKeys400ResponseError { code: \"c\", message: \"m\", details: None } })) })");
  rc.entity.reset();
  // With no entity and an empty body, the form shows `content: ""` and `entity: None`.
  rc.content = "";
  EXPECT_EQ(rest::debug_string(rest::ApiError<rest::GetRepoError>{rc}),
            "ResponseError(ResponseContent { status: 404, content: \"\", entity: None })");
  EXPECT_EQ(rest::debug_string(rest::ApiError<rest::GetRepoError>{kivo::client::JsonError{"missing field `id`", 1, 9}}),
            "Json(\"missing field `id` at line 1 column 9\")");
}
