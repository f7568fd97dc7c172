/*
 * Runs parse_script on scripts that cover the accepted language, on broken scripts whose errors
 * must carry a position, on inputs that meet the nesting and time limits of ParseOptions, and on
 * random bytes. Each test builds its input, parses it, and checks either has_value() or the kind,
 * position and text of the returned Error.
 */
#include "shell/parse/parser.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kivo::shell {
namespace {

TEST(Parser, AcceptsTheLanguage) {
  const char* scripts[] = {
      "echo 'a b' \"c $d\" \\e $'f\\n'",
      "a=1 b=(x y [5]=z) c+=2; x=1 cmd arg >out 2>&1 <in",
      "x | y |& z && ! w || v; u &",
      "( a; b ) && { c; d; }",
      "if a; then b; elif c; then d; else e; fi",
      "for i in 1 2; do :; done; for ((i=0; i<3; i++)); do :; done",
      "while a; do b; done; until c; do d; done",
      "case $x in a|b) echo 1;; (c*) echo 2;& *) ;; esac",
      "f() { :; }; function g { :; }; function h() ( : )",
      "cat <<EOF\nhello $x\nEOF\ncat <<-'E'\n\tquoted $x\n\tE\n",
      "cat <<<\"here string\"",
      "echo $(echo `echo hi`) $((1 + 2 * 3)) ${x:-d} ${#x} ${x%%.*} ${x/a/b} ${x:1:2} ${x^^}",
      "[[ -f x && ( $a == b* || $c =~ ^(a|b)$ ) ]]",
      "(( x = 1 + 2 )); declare -A m=([k]=v); local -a arr=(1 2)",
      "# comment only\n\n  # another\n",
  };
  for (const char* s : scripts) {
    auto r = parse_script(s);
    // On failure the message shows the script and the parser's own error text; r.error() is read
    // only when r holds no value.
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().to_string());
  }
}

TEST(Parser, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* script;
    std::uint32_t line, column;
    const char* message_part;
  } cases[] = {
      {"echo ok\nif true; then :\nfi fi", 3, 4, "unexpected token `fi'"},
      {"while false; do\ndone", 2, 1, "unexpected token `done'"},
      {"echo )", 1, 6, "unexpected token `)'"},
      {"a && && b", 1, 6, "unexpected token `&&'"},
      {"echo 'unterminated", 1, 6, "matching `''"},
      {"x\ny\necho \"abc", 3, 6, "matching `\"'"},
      {"for 1x in a; do :; done", 1, 5, "not a valid identifier"},
      {"case a in\n esac x", 2, 7, "unexpected token"},
      {"echo $(ls", 1, 6, "matching `)'"},
      {"{ echo", 1, 7, "unexpected end of file"},
      {"a=(1 2) echo", 1, 9, "array assignment cannot prefix a command"},
  };
  for (auto& c : cases) {
    auto r = parse_script(c.script);
    ASSERT_FALSE(r.has_value()) << c.script;
    const Error& e = r.error();
    EXPECT_EQ(e.kind, ErrorKind::Parse) << c.script;
    EXPECT_EQ(e.line, c.line) << c.script << ": " << e.to_string();
    EXPECT_EQ(e.column, c.column) << c.script << ": " << e.to_string();
    EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
    // rfind with start position 0 can only match at index 0, so this checks that to_string()
    // begins with the position prefix.
    EXPECT_EQ(e.to_string().rfind("parse error at line " + std::to_string(c.line) + ", column " +
                                      std::to_string(c.column) + ": ",
                                  0),
              0u);
  }
}

TEST(Parser, NestingDepthIsBounded) {
  // Deep nesting must end in a limit error, not a stack overflow.
  for (std::string open : {"(", "{ ", "$(", "if true; then "}) {
    std::string s;
    // 100000 openers go far past the default depth of 200 that the message names.
    for (int i = 0; i < 100000; ++i) s += open;
    auto r = parse_script(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Limit) << open;
    EXPECT_EQ(r.error().message, "maximum parser nesting depth exceeded (200)");
  }
  // Forty nested groups fail under a depth of 30 but pass under the default, so max_depth really
  // bounds the depth.
  ParseOptions shallow;
  shallow.max_depth = 30;
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "( ";
  nested += "x";
  for (int i = 0; i < 40; ++i) nested += " )";
  EXPECT_FALSE(parse_script(nested, shallow).has_value());
  EXPECT_TRUE(parse_script(nested).has_value());
}

TEST(Parser, TimeoutIsBounded) {
  ParseOptions quick;
  // A zero timeout makes the 2000-statement script exceed its time budget, and the message reports
  // it as "0s".
  quick.timeout = std::chrono::nanoseconds(0);
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "if a; then b; fi\n";
  auto r = parse_script(big, quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Limit);
  EXPECT_EQ(r.error().message, "parser timeout exceeded (0s)");
}

// Bounded random input: the parser must return (value or error) for any bytes.
TEST(Parser, SurvivesRandomInput) {
  // The fixed seed makes every run see the same 20000 inputs.
  std::mt19937 rng(7);
  const std::string alphabet = "ab $'\"`\\(){}[]<>|&;\n#=!*?~-+%/:@,.^0123456789\t";
  const char* seeds[] = {"for i in a; do", "case x in", "$((", "${x:-", "<<EOF\n", "[[ a ==", "f() {", "$'\\x"};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    // Every third input starts with an unfinished construct, so the random tail lands inside it.
    if (n % 3 == 0) s = seeds[rng() % std::size(seeds)];
    std::size_t len = rng() % 60;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    auto r = parse_script(s);
    // A successful parse passes too; a failure may only be a Parse or a Limit error.
    if (!r) {
      EXPECT_TRUE(r.error().kind == ErrorKind::Parse || r.error().kind == ErrorKind::Limit);
    }
  }
}

}  // namespace
}  // namespace kivo::shell
