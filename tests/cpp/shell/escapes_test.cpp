// Backslash escapes where bash decodes them: echo -e, printf's %b and its format, $'...',
// ${x@E} and prompt strings (${x@P}); and where find -printf, awk and tr decode them. They share the C escapes and differ in details (octal
// forms, \c, quotes, \x and \u); each row is one text as all of them decode it, as bash 5.2 does.
#include <gtest/gtest.h>

#include <optional>

#include "harness.hpp"

namespace kivo::shell::testing {
namespace {

struct Decodings {
  const char* text;  // as the script reads it from a file
  std::string echo_e, printf_b, printf_format, ansi_c;
  std::optional<std::string> prompt;  // unchecked where a prompt has escapes of its own (\u) or expands the rest (\")
};

void PrintTo(const Decodings& d, std::ostream* os) { *os << d.text; }

const std::vector<Decodings>& table() {
  static const std::vector<Decodings> t = {
      {R"(\n\\)", "\n\\", "\n\\", "\n\\", "\n\\", "\n\\"},
      // \v in a prompt is bash's version; \e but not \E is escape there
      {R"(\a\b\f\v\e\E)", "\a\b\f\v\x1b\x1b", "\a\b\f\v\x1b\x1b", "\a\b\f\v\x1b\x1b", "\a\b\f\v\x1b\x1b",
       "\a\\b\\f5.2\x1b\\E"},
      // quotes and ? are escapes in $'...' and printf's format, not in echo -e or %b (in a prompt
      // they stay for the expansion that follows the decoding)
      {R"(\'\"\?)", R"(\'\"\?)", R"(\'\"\?)", "'\"?", "'\"?", std::nullopt},
      // octal: echo -e only as \0NNN, %b also as \NNN, the others as \NNN with a leading 0 counted
      {R"(\0101\101\1010)", "A\\101\\1010", "AAA0", "\b1AA0", "\b1AA0", "\b1AA0"},
      {R"(\x41\x4g)", "A\x04g", "A\x04g", "A\x04g", "A\x04g", R"(\x41\x4g)"},
      {R"(\u00e9\U0001F600)", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80",
       "\xC3\xA9\xF0\x9F\x98\x80", std::nullopt},
      {R"(\q\8)", R"(\q\8)", R"(\q\8)", R"(\q\8)", R"(\q\8)", R"(\q\8)"},
  };
  return t;
}

class Escapes : public ::testing::TestWithParam<Decodings> {};

TEST_P(Escapes, DecodeAsEachOfBashsDecodersDoes) {
  const Decodings& d = GetParam();
  auto in = make(fixture({{"in", d.text}}));
  RunResult r = run(*in,
                    "x=$(<in)\n"
                    "echo -n -e \"$x\"; echo -n '|'; printf '%b|' \"$x\"; printf \"$x\"; echo -n '|'\n"
                    "eval \"y=\\$'$x'\"; printf '%s|%s|' \"$y\" \"${x@E}\"\n" +
                        std::string(d.prompt ? "printf %s \"${x@P}\"" : ""));
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, d.echo_e + "|" + d.printf_b + "|" + d.printf_format + "|" + d.ansi_c + "|" + d.ansi_c + "|" +
                       d.prompt.value_or(""));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Texts, Escapes, ::testing::ValuesIn(table()));

// \c: echo -e and %b stop all output there, $'...' and ${x@E} make a control character of the
// next one, printf's format and a prompt keep it as written.
TEST(Escapes, BackslashCStopsOrMakesAControlCharacter) {
  auto in = make(fixture({}));
  RunResult r = run(*in,
                    "echo -e 'a\\cb' more; echo; printf '%b|%s' 'a\\cb' never; echo; printf 'a\\cb|'; echo\n"
                    "x='a\\cbc\\c'; printf '%s|%s|%s\\n' $'a\\cbc' \"${x@E}\" \"${x@P}\"");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "a\na\na\\cb|\na\x02" "c|a\x02" "c\\c|a\\cbc\\c\n");
}

// A code point past Unicode's range is the same bytes from ${x@E} as from $'...' (bash decodes
// both with one function).
TEST(Escapes, ExpandingEDecodesLikeDollarQuote) {
  auto in = make(fixture({}));
  RunResult r = run(*in, "x='\\U00110041'; [[ ${x@E} == $'\\U00110041' ]] && echo same");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "same\n");
}

// The utilities that take backslash escapes in their operands decode them with the same decoder,
// each in its own dialect: find's -printf format (an unknown escape is warned about and printed as
// written; \c stops), awk's strings and -v values (an unknown escape stays as written), tr's sets (an
// unknown escape is its bare character, so \- is a dash and no range).
struct UtilityDecodings {
  const char* text;
  std::string find_printf;
  std::string find_warned;  // the escape letters find warned about, in order
  std::string awk;
  std::string tr_set;  // the bytes tr's set holds
};

void PrintTo(const UtilityDecodings& d, std::ostream* os) { *os << d.text; }

class UtilityEscapes : public ::testing::TestWithParam<UtilityDecodings> {};

TEST_P(UtilityEscapes, DecodeAsEachUtilityDoes) {
  const UtilityDecodings& d = GetParam();
  // tr -d of its set over the set's own bytes and two more leaves those of the two it does not hold.
  const std::string more = "\\Z";
  std::string kept;
  for (char c : more) {
    if (d.tr_set.find(c) == std::string::npos) kept += c;
  }
  auto in = make(fixture({{"in", d.text}, {"probe", d.tr_set + more}}));
  RunResult r = run(*in,
                    "x=$(<in)\n"
                    "find in -printf \"$x\"; echo -n '|'\n"
                    "awk \"BEGIN { printf \\\"%s|\\\", \\\"$x\\\" }\"; awk -v v=\"$x\" 'BEGIN { printf \"%s|\", v }'\n"
                    "tr -d \"$x\" < probe");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, d.find_printf + "|" + d.awk + "|" + d.awk + "|" + kept);
  std::string warned;
  for (std::size_t at = r.err.find("unrecognized escape `\\"); at != std::string::npos;
       at = r.err.find("unrecognized escape `\\", at + 1)) {
    warned += r.err[at + 22];
  }
  EXPECT_EQ(warned, d.find_warned) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Texts, UtilityEscapes, ::testing::ValuesIn(std::vector<UtilityDecodings>{
    {R"(\n\\)", "\n\\", "", "\n\\", "\n\\"},
    {R"(\a\b\f\v\e)", "\a\b\f\v\\e", "e", "\a\b\f\v\\e", "\a\b\f\ve"},
    {R"(\"\/)", R"(\"\/)", "\"/", "\"/", "\"/"},
    {R"(\101\0101\1010)", "A\b1A0", "", "A\b1A0", "A\b1A0"},
    {R"(\x41\q\-)", R"(\x41\q\-)", "xq-", R"(\x41\q\-)", "x41q-"},
    {R"(a\cb)", "a", "", R"(a\cb)", "acb"},
}));

}  // namespace
}  // namespace kivo::shell::testing
