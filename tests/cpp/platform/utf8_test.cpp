// The UTF-8 codec every reader of UTF-8 uses, and the validation and lossy reading built on it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"
#include "platform/text/utf8_codec.hpp"

namespace kp = kivo::platform;

namespace {

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
    out += ' ';
  }
  return out;
}

}  // namespace

TEST(Utf8Codec, DecodesOneCharacterOrMeasuresTheBadSequence) {
  struct Case {
    std::string_view bytes;
    bool valid;
    char32_t cp;
    unsigned len;
    bool truncated;
  } cases[] = {
      // characters, at the edges of each length and around the surrogates
      {"A", true, 0x41, 1, false},
      {"\x7F", true, 0x7F, 1, false},
      {"\xC2\x80", true, 0x80, 2, false},
      {"\xC3\xA9", true, 0xE9, 2, false},
      {"\xDF\xBF", true, 0x7FF, 2, false},
      {"\xE0\xA0\x80", true, 0x800, 3, false},
      {"\xE2\x82\xAC", true, 0x20AC, 3, false},
      {"\xED\x9F\xBF", true, 0xD7FF, 3, false},
      {"\xEE\x80\x80", true, 0xE000, 3, false},
      {"\xEF\xBF\xBF", true, 0xFFFF, 3, false},
      {"\xF0\x90\x80\x80", true, 0x10000, 4, false},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4, false},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4, false},
      {"\xC3\xA9zz", true, 0xE9, 2, false},  // what follows is not read
      // overlong forms: the lead alone is bad (C0 and C1 never start a character)
      {"\xC0\x80", false, 0, 1, false},
      {"\xC1\xBF", false, 0, 1, false},
      {"\xE0\x80\x80", false, 0, 1, false},
      {"\xE0\x9F\xBF", false, 0, 1, false},
      {"\xF0\x80\x80\x80", false, 0, 1, false},
      {"\xF0\x8F\xBF\xBF", false, 0, 1, false},
      // surrogates
      {"\xED\xA0\x80", false, 0, 1, false},
      {"\xED\xBF\xBF", false, 0, 1, false},
      // past U+10FFFF
      {"\xF4\x90\x80\x80", false, 0, 1, false},
      {"\xF5\x80\x80\x80", false, 0, 1, false},
      {"\xF7\xBF\xBF\xBF", false, 0, 1, false},
      {"\xF8\x88\x80\x80\x80", false, 0, 1, false},
      {"\xFF", false, 0, 1, false},
      // a continuation byte with no lead
      {"\x80", false, 0, 1, false},
      {"\xBF\x80", false, 0, 1, false},
      // a sequence broken by a byte that cannot continue it: the lead and the good continuations
      {"\xC3" "A", false, 0, 1, false},
      {"\xE2\x82" "A", false, 0, 2, false},
      {"\xE2\xC3\xA9", false, 0, 1, false},
      {"\xF0\x9F\x98" "A", false, 0, 3, false},
      {"\xF0\x9F\xF0\x9F\x98\x80", false, 0, 2, false},
      // truncated: the text ends inside a sequence that was good so far
      {"\xC3", false, 0, 1, true},
      {"\xE2", false, 0, 1, true},
      {"\xE2\x82", false, 0, 2, true},
      {"\xF0\x9F\x98", false, 0, 3, true},
      {"\xF4\x8F", false, 0, 2, true},
      // truncated but already bad is bad, not truncated
      {"\xE0\x80", false, 0, 1, false},
      {"\xED\xA0", false, 0, 1, false},
      {"\xF4\x90", false, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    kp::Utf8Decoded d = kp::decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(d.truncated, c.truncated);
    // The same bytes inside a text decode the same way.
    std::string inside = "ab" + std::string(c.bytes);
    kp::Utf8Decoded at = kp::decode_utf8(inside, 2);
    EXPECT_EQ(at.valid, c.valid);
    EXPECT_EQ(at.len, c.len);
    if (c.valid) {
      std::string encoded;
      kp::encode_utf8(c.cp, encoded);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.len));
    }
  }
}

// Validation stops at the first bad sequence and names it; the lossy reading replaces each bad
// sequence by one U+FFFD and goes on after it.
TEST(Utf8Codec, ValidationAndLossyReadingFollowTheDecoder) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string error;  // empty: valid
    std::string lossy;
  } cases[] = {
      {"", "", ""},
      {"plain ascii text, long enough for the 8-byte steps", "", "plain ascii text, long enough for the 8-byte steps"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"abcdefgh\xFF", "invalid utf-8 sequence of 1 bytes from index 8", "abcdefgh" + r},
      {"a\xE2\x82" "b", "invalid utf-8 sequence of 2 bytes from index 1", "a" + r + "b"},
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "a" + r + r + r},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", r + r},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r + r},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "ok" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    auto checked = kp::validate_utf8(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
    EXPECT_EQ(kp::utf8_lossy(c.bytes), c.lossy);
  }
}
