/*
 * Checks the JSON model parsers directly, without a server. Each table row pairs a body with "ok"
 * or the exact error text, line and column included, that the parser must give. Listing pages and
 * repository records are accepted as objects or as arrays in field order, and unknown fields are
 * ignored. Error entities are classified by the shape of the body as Status400 or UnknownValue, or
 * get no entity when the body is not valid JSON. A last test makes sure very deep nesting ends in
 * an error rather than a crash.
 */
#include <gtest/gtest.h>

#include "client/rest/models.hpp"

namespace rest = kivo::client::rest;
using kivo::client::to_string;

namespace {

const std::string kRepo =
    R"({"id":"r1","org":"acme","name":"web","default_bookmark":"main","head_change_id":"zz","created_at":"2024-01-01T00:00:00Z","tags":{"team":"a"}})";

// Reduces a parse result to "ok" or its error text, so that each table row compares as a plain
// string.
template <class T>
std::string outcome(const rest::JsonResult<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

struct Case {
  std::string body;
  std::string expected;  // "ok" or the error text
};

}  // namespace

// Columns count characters on the reported line. In {"has_more":false,"repos":[]} the
// missing-field error points at the closing brace, column 29. Listings reject a duplicated field,
// while unknown fields such as "extra" are ignored even when repeated.
TEST(RestModels, ListingBodies) {
  const Case cases[] = {
      {R"({"next_cursor":null,"has_more":false,"repos":[]})", "ok"},
      {R"({"next_cursor":"c2","has_more":true,"repos":[]})", "ok"},
      {"  {\"next_cursor\":null,\"has_more\":false,\"repos\":[]}\n\t", "ok"},
      {R"({"repos":[],"has_more":false,"next_cursor":null,"extra":{"x":[1,{}]},"extra":1})", "ok"},
      {R"([null,false,[]])", "ok"},
      {R"({"has_more":false,"repos":[]})", "missing field `next_cursor` at line 1 column 29"},
      {"{\n  \"has_more\": false,\n  \"repos\": []\n}", "missing field `next_cursor` at line 4 column 1"},
      {R"({"next_cursor":null,"has_more":true,"has_more":false,"repos":[]})",
       "duplicate field `has_more` at line 1 column 47"},
      {R"({"next_cursor":null,"has_more":"yes","repos":[]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {R"({"next_cursor":5,"has_more":true,"repos":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"next_cursor":null,"has_more":false,"repos":{}})",
       "invalid type: map, expected a sequence at line 1 column 46"},
      {R"([null,false])", "invalid length 2, expected struct ListRepos200Response with 3 elements at line 1 column 12"},
      {R"([null,false,[],1])", "trailing characters at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct ListRepos200Response at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct ListRepos200Response at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nope", "expected ident at line 1 column 2"},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"next_cursor":null,"has_more":false,"repos":[]} x)", "trailing characters at line 1 column 50"},
      {R"({"next_cursor":null,"has_more":false,"repos":[{"id":"1"}]})", "missing field `org` at line 1 column 57"},
      {R"({"next_cursor":null,"has_more":false,"repos":[)", "EOF while parsing a list at line 1 column 46"},
      {R"({"next_cursor":null,"has_more":false)", "EOF while parsing an object at line 1 column 36"},
      {R"({"next_cursor":null,"has_more":false,})", "trailing comma at line 1 column 38"},
      {R"({"next_cursor":"a)", "EOF while parsing a string at line 1 column 17"},
  };
  // Streaming the body into the message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(rest::parse_list_repos_200(c.body)), c.expected) << c.body;
}

TEST(RestModels, ListingValues) {
  auto page = rest::parse_list_repos_200(R"({"next_cursor":"c2","has_more":true,"repos":[)" + kRepo + "," + kRepo +
                                         "]}");
  ASSERT_TRUE(page) << to_string(page.error());
  EXPECT_EQ(page->next_cursor, "c2");
  EXPECT_TRUE(page->has_more);
  ASSERT_EQ(page->repos.size(), 2u);
  EXPECT_EQ(page->repos[0].name, "web");
  EXPECT_EQ(page->repos[0].tags.at("team"), "a");

  auto empty = rest::parse_list_repos_200(R"({"next_cursor":null,"has_more":false,"repos":[]})");
  ASSERT_TRUE(empty);
  // A null next_cursor parses as an empty optional, not as an empty string.
  EXPECT_FALSE(empty->next_cursor);
  EXPECT_FALSE(empty->has_more);
}

TEST(RestModels, RepositoryBodies) {
  // Only the tags value varies, so the error columns follow from the prefix length. "[]" fails at
  // its opening bracket, column 110, while "null" is reported after its four characters, at column
  // 114. Numbers are reported in float form, so 1e2 shows as `100.0`. A repeated key inside tags
  // is accepted, but a repeated record field is not.
  auto with = [](std::string tags) {
    return R"({"id":"r1","org":"acme","name":"web","default_bookmark":"main","head_change_id":"zz","created_at":"t","tags":)" +
           tags + "}";
  };
  // The prefix before the tags value is 109 bytes long.
  const Case cases[] = {
      {kRepo, "ok"},
      {with("{}"), "ok"},
      {with(R"({"a":"1","a":"2"})"), "ok"},
      {R"(["r1","acme","web","main","zz","t",{}])", "ok"},
      {with("null"), "invalid type: null, expected a map at line 1 column 114"},
      {with("[]"), "invalid type: sequence, expected a map at line 1 column 110"},
      {with(R"({"a":1})"), "invalid type: integer `1`, expected a string at line 1 column 116"},
      {with(R"({"a":-1.5})"), "invalid type: floating point `-1.5`, expected a string at line 1 column 119"},
      {with(R"({"a":1e2})"), "invalid type: floating point `100.0`, expected a string at line 1 column 118"},
      {with(R"({"a":true})"), "invalid type: boolean `true`, expected a string at line 1 column 119"},
      {R"(["r1","acme","web","main","zz","t"])",
       "invalid length 6, expected struct CreateRepo201Response with 7 elements at line 1 column 35"},
      {R"(5)", "invalid type: integer `5`, expected struct CreateRepo201Response at line 1 column 1"},
      {R"({"id":"a\u00e9\ud83d\ude00\n"})", "missing field `org` at line 1 column 30"},
      {R"({"id":"bad \q"})", "invalid escape at line 1 column 13"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(rest::parse_create_repo_201(c.body)), c.expected) << c.body;

  auto escaped = rest::parse_create_repo_201(
      R"({"id":"a\u00e9\ud83d\ude00\n\"","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"c","tags":{}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->id, "a\xC3\xA9\xF0\x9F\x98\x80\n\"");
}

// An entity counts as Status400 only with both code and message, and with details either absent,
// null or an object. The array form [["c","m",null]] also counts. A missing message, array details
// or a repeated field give UnknownValue. Invalid JSON, trailing text, or nesting 300 levels deep
// give no entity at all.
TEST(RestModels, ErrorBodiesAndEntities) {
  using V = rest::ErrorEntity::Variant;
  auto shaped = rest::parse_error_entity(R"({"error":{"code":"not_found","message":"no repo"}})");
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->variant, V::Status400);
  EXPECT_EQ(shaped->body->error.code, "not_found");
  EXPECT_FALSE(shaped->body->error.details);

  auto detailed = rest::parse_error_entity(R"({"error":{"code":"c","message":"m","details":{"n":[1,{"x":null}]}}})");
  ASSERT_TRUE(detailed);
  EXPECT_EQ(detailed->variant, V::Status400);
  // details keeps arbitrary JSON, so a nested null is read back and compared against nullptr.
  EXPECT_EQ(detailed->body->error.details->at("n")[1]["x"], nullptr);

  struct EntityCase {
    std::string body;
    std::optional<V> variant;
  } cases[] = {
      {R"({"error":{"code":"c","message":"m","details":null}})", V::Status400},
      {R"([["c","m",null]])", V::Status400},
      {R"({"error":{"code":"c"}})", V::UnknownValue},
      {R"({"error":{"code":"c","message":"m","details":[]}})", V::UnknownValue},
      {R"({"error":{"code":"c","message":"m"},"error":{"code":"c","message":"m"}})", V::UnknownValue},
      {R"({"error":{"code":"c","message":"m","code":"d"}})", V::UnknownValue},
      {R"([1,2])", V::UnknownValue},
      {R"("text")", V::UnknownValue},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"error":{"code":"c","message":"m"}} tail)", std::nullopt},
      {std::string(300, '[') + std::string(300, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = rest::parse_error_entity(c.body);
    EXPECT_EQ(e.has_value(), c.variant.has_value()) << c.body;
    if (e && c.variant) {
      EXPECT_EQ(e->variant, *c.variant) << c.body;
    }
  }

  // The typed error parser reports a shape mismatch as an error with its position, rather than
  // falling back the way parse_error_entity does.
  auto typed = rest::parse_list_api_keys_400(R"({"error":{"code":"c","message":"m"}})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(to_string(rest::parse_list_api_keys_400(R"({"error":["c","m"]})").error()),
            "invalid length 2, expected struct ListApiKeys400ResponseError with 3 elements at line 1 column 19");
  EXPECT_EQ(to_string(rest::parse_list_api_keys_400("[]").error()),
            "invalid length 0, expected struct ListApiKeys400Response with 1 element at line 1 column 2");
}

TEST(RestModels, DeepNestingFailsWithoutExhaustingTheStack) {
  // 100000 open brackets after a valid prefix. The parser must stop with a recursion-limit error
  // instead of recursing once per level.
  std::string deep = R"({"next_cursor":null,"has_more":false,"repos":[],"x":)" + std::string(100000, '[');
  auto r = rest::parse_list_repos_200(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(to_string(r.error()).find("recursion limit exceeded"), std::string::npos);
}
