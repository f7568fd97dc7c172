/*
 * Tests the text forms of the identifiers: change ids as 32 letters of reverse hex, along with the
 * exact error texts of their decoder; object ids as 40 lower-case hex digits; and a debug form
 * that lists every byte. In reverse hex nibble 0 is 'z' and each higher nibble is one letter
 * earlier, so 0xF is 'k'.
 */
#include "client/ids.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <random>
#include <sstream>

namespace kivo::client {
namespace {

ChangeId change_of(std::uint8_t fill) {
  ChangeId id;
  id.bytes.fill(fill);
  return id;
}

TEST(ChangeIdText, EncodesNibblesAsLettersCountingDownFromZ) {
  EXPECT_EQ(to_reverse_hex(change_of(0x00)), std::string(32, 'z'));
  EXPECT_EQ(to_reverse_hex(change_of(0xFF)), std::string(32, 'k'));
  ChangeId id;
  id.bytes[0] = 0x9A;
  // 0x9A gives nibble 9 as 'z' minus 9 = 'q' and nibble 10 as 'p'. The zero bytes that follow give
  // "zz".
  EXPECT_EQ(to_reverse_hex(id).substr(0, 4), "qpzz");
}

TEST(ChangeIdText, RoundTripsRandomIds) {
  // The fixed seed makes the 200 ids the same on every run.
  std::mt19937 gen(7);
  for (int n = 0; n < 200; ++n) {
    ChangeId id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(gen());
    auto back = decode_reverse_hex(to_reverse_hex(id));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
}

struct ParseCase {
  const char* label;
  std::string text;
  std::string expected_error;
};

class ChangeIdParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ChangeIdParseErrors, RefusesWithTheExactText) {
  const auto& c = GetParam();
  auto r = decode_reverse_hex(c.text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), c.expected_error);
}

// Replaces one byte of a copy of `base`.
std::string with(std::string base, std::size_t pos, char ch) {
  base[pos] = ch;
  return base;
}

const std::string kValid(32, 'z');

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeIdParseErrors,
    ::testing::Values(
        ParseCase{"empty", "", "expected 16 bytes, got 0"},
        ParseCase{"short31", std::string(31, 'z'), "expected 16 bytes, got 15"},
        ParseCase{"long33", std::string(33, 'z'), "expected 16 bytes, got 16"},
        ParseCase{"long64", std::string(64, 'z'), "expected 16 bytes, got 32"},
        // 31 letters and one two-byte character: 33 bytes, so the length rule wins.
        ParseCase{"multibyte_counts_bytes", std::string(31, 'z') + "\xC3\xA9", "expected 16 bytes, got 16"},
        ParseCase{"length_before_characters", std::string(10, 'A'), "expected 16 bytes, got 5"},
        ParseCase{"first_offender_wins", with(with(kValid, 5, 'K'), 9, '0'), "invalid character: K"},
        ParseCase{"letter_a", with(kValid, 20, 'a'), "invalid character: a"},
        ParseCase{"letter_j", with(kValid, 0, 'j'), "invalid character: j"},
        ParseCase{"non_ascii_shows_latin1", with(with(kValid, 3, '\xC3'), 4, '\xA9'),
                  "invalid character: \xC3\x83"},
        ParseCase{"space", with(kValid, 31, ' '), "invalid character:  "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ChangeIdText, StreamIgnoresWidthAndFill) {
  std::ostringstream os;
  // A change id ignores width and fill, while an object id applies them.
  os << std::setw(40) << std::setfill('*') << change_of(0);
  EXPECT_EQ(os.str(), std::string(32, 'z'));
}

CommitId counting_oid() {
  CommitId id;
  // Byte i holds i, so each hex pair in the text shows its own position.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(ObjectIdText, IsFortyLowerCaseDigits) {
  EXPECT_EQ(to_hex(counting_oid()), "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ(hex_prefix(counting_oid(), 8), "00010203");
}

TEST(ObjectIdText, StreamAppliesWidthAndFill) {
  std::ostringstream os;
  // The 40 digits are left-aligned and padded with dots to width 44.
  os << std::setw(44) << std::setfill('.') << std::left << counting_oid();
  EXPECT_EQ(os.str(), "000102030405060708090a0b0c0d0e0f10111213....");
}

TEST(IdDebugForm, ListsEveryByteInDecimal) {
  ChangeId id;
  id.bytes[0] = 255;
  id.bytes[15] = 7;
  // All 16 bytes are listed in decimal, zeros included.
  EXPECT_EQ(debug_string(id), "ChangeId([255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7])");
  EXPECT_EQ(debug_string(TreeId{}).substr(0, 12), "TreeId([0, 0");
}

}  // namespace
}  // namespace kivo::client
