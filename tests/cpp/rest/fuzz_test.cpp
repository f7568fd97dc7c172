// Randomised bodies through every model reader: whatever the bytes, the readers return a value or
// an error, never crash, and every error carries a position inside the text.
#include <gtest/gtest.h>

#include <random>

#include "client/rest/models.hpp"

namespace rest = kivo::client::rest;

namespace {

const std::vector<std::string> kSeeds = {
    R"({"next_cursor":"c","has_more":true,"repos":[{"id":"1","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"t","tags":{"k":"v"}}]})",
    R"([null,false,[["1","o","n","b","h","t",{}]]])",
    R"({"error":{"code":"c","message":"m","details":{"a":[1,-2.5e3,true,null,{"b":"\u00e9\ud83d\ude00"}]}}})",
    R"({"id":"1","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"t","tags":{}})",
};

// Inserted characters come from JSON tokens, so many mutations stay close to valid JSON and reach
// deeper into the readers.
const std::string kAlphabet = "{}[]\",:\\ \n\tnulltruefalse0123456789-+.eEu\"abc";

// Makes 1 to 4 edits, each at a position from 0 to the length: delete up to 8 bytes, insert an
// alphabet character, overwrite a byte with any value, copy a substring of up to 15 bytes in, or
// cut the text off there.
std::string mutate(std::string s, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
      case 1: s.insert(pos, 1, kAlphabet[rng() % kAlphabet.size()]); break;
      case 2: if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256); break;
      case 3: s.insert(pos, s.substr(rng() % (s.size() + 1), rng() % 16)); break;
      case 4: s = s.substr(0, pos); break;
    }
  }
  return s;
}

template <class T>
void check(const rest::JsonResult<T>& r, const std::string& text) {
  if (r) return;
  const auto& e = r.error();
  ASSERT_GE(e.line, 1u) << text;
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_LE(e.line, lines) << text;
}

}  // namespace

TEST(RestModelsFuzz, RandomBodiesNeverCrash) {
  // The fixed seed makes every run mutate the same 20000 texts, so a failure repeats.
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 20000; ++i) {
    std::string text = mutate(kSeeds[rng() % kSeeds.size()], rng);
    check(rest::parse_list_repos_200(text), text);
    check(rest::parse_create_repo_201(text), text);
    check(rest::parse_list_api_keys_400(text), text);
    check(rest::parse_json_value(text), text);
    (void)rest::parse_error_entity(text);
  }
}
