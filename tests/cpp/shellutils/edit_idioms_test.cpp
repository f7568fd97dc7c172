// Idioms scripts use to edit and compare text, run in the interpreter, with what bash 5.2 and the
// GNU tools (gawk for awk) print for them.
#include <gtest/gtest.h>

#include "shell/script_table.hpp"

namespace kivo::shell::testing {
namespace {

// The text of sed's a, i and c: its escapes, and the empty text of `$a\` that only supplies a
// missing final newline.
TEST(SedText, AppendInsertAndChangeTextAsGnuReadsIt) {
  expect_like_bash_with_stderr({
      {"printf 'a\\nb' > f; sed -i '$a\\' f; od -c f; printf 'a\\n' > g; sed -i '$a\\' g; od -c g; : > e; "
       "sed -i '$a\\' e; od -c e",
       "0000000   a  \\n   b  \\n\n0000004\n0000000   a  \\n\n0000002\n0000000\n"},
      {"printf '1\\n2' | sed '$a\\'; printf '1\\n2\\n' | sed -e '$a\\' -e 'end'; printf '1\\n' | sed '1a\\'; "
       "printf '1\\n' | sed '1c\\'; printf '1\\n' | sed $'1a\\\\\\n'",
       "1\n2\n1\n2\nend\n1\n1\n\n"},
      {"printf '1\\n' | sed '1i a\\nb'; printf '1\\n2\\n' | sed '1a x\\ty\\nz'; printf '1\\n2\\n' | sed '2c "
       "one\\ntwo'; printf '1\\n' | sed 'a\\  lead\\\\n'; printf '1\\n' | sed 'a x\\\\ny'; printf '1\\n' | sed "
       "$'a\\\\\\nl1\\\\\\nl2'",
       "a\nb\n1\n1\nx\ty\nz\n2\n1\none\ntwo\n1\n  lead\\n\n1\nx\\ny\n1\nl1\nl2\n"},
      {"printf '1\\n' | sed '1a x\\ay\\cz\\x41\\o101\\d65\\N' | od -c",
       "0000000   1  \\n   x  \\a   y 032   A   A   A   N  \\n\n0000013\n"},
      {"printf '1\\n' | sed '1a;'; printf '1\\n' | sed $'1a\\n$a\\\\\\n'; printf '1\\n2\\n' | sed '1,2c\\'; "
       "printf '1\\n2\\n' | sed -n '/2/i\\'",
       "1\n;\n1\n\n\n"},
      // under -z an appended text still ends with a newline, an inserted one with the NUL
      {"printf 'a\\0b' | sed -z '$a\\' | od -c; printf 'a\\0' | sed -z 'i x\\ny' | od -c",
       "0000000   a  \\0   b  \\0\n0000004\n0000000   x  \\n   y  \\0   a  \\0\n0000006\n"},
      {"printf '1\\n' | sed 'a'; echo $?; printf '1\\n' | sed '1i'; echo $?", "1\n1\n", 0,
       "sed: -e expression #1, char 1: expected \\ after `a', `c' or `i'\n"
       "sed: -e expression #1, char 2: expected \\ after `a', `c' or `i'\n"},
  });
}

// awk decodes the escapes of a regular expression inside brackets too, in literals and in
// strings used as expressions.
TEST(AwkRegex, BracketExpressionsTakeEscapes) {
  expect_like_bash_with_stderr({
      {"printf 'a\\tb\\nx \\t\\nq.z\\n[]]\\na\\\\\\\\b\\nc/d\\ne-f\\ng^h\\n' > f; awk '/[\\t]/{print \"tab:\" NR}' f; "
       "awk '/[ \\t]+$/{print \"trail:\" NR}' f; awk '/[\\.]/{print \"dot:\" NR}' f; awk '/[\\]]/{print \"br:\" NR}' "
       "f; awk '/[\\\\\\\\]/{print \"bs:\" NR}' f; awk '/[\\/]/{print \"sl:\" NR}' f; awk '/[a\\-]f/{print \"dash:\" "
       "NR}' f; awk '/[\\^]/{print \"caret:\" NR}' f; awk '$0 ~ \"[\\\\\\\\.]\" {print \"dyn:\" NR}' f; awk '{gsub(/[\\t "
       "]+/, \"_\"); print}' f | head -2",
       "tab:1\ntab:2\ntrail:2\ndot:3\nbr:4\nbs:5\nsl:6\ndash:7\ncaret:8\ndyn:3\ndyn:5\na_b\nx_\n"},
  });
}

// The ' flag of printf (bash's and awk's) is accepted; C.UTF-8 groups no thousands. awk's
// substr cuts its numbers toward zero and counts a start before the first character from the
// first, as gawk does; substr, index and match count characters, as length does.
TEST(NumbersAndSubstrings, PrintfGroupingFlagAndAwkPositionsAsGawk) {
  expect_like_bash_with_stderr({
      {"printf \"%'d|%'5d|%'.2f|%'i|%-'6d|\\n\" 1234567 12345 1234.5 -9876 42; printf -v v \"%'d\" 1000; echo $v",
       "1234567|12345|1234.50|-9876|42    |\n1000\n"},
      {"awk 'BEGIN{print \"[\" substr(\"orbit\",0,2) \"]\", \"[\" substr(\"orbit\",-1,3) \"]\", \"[\" "
       "substr(\"orbit\",1.9,2) \"]\", \"[\" substr(\"orbit\",2,1.9) \"]\", \"[\" substr(\"orbit\",0) \"]\", \"[\" "
       "substr(\"orbit\",2,-1) \"]\", \"[\" substr(\"orbit\",5,9) \"]\", \"[\" substr(\"orbit\",6) \"]\", \"[\" "
       "substr(\"orbit\",\"x\",2) \"]\"; printf \"%\\047d|%\\0475.1f\\n\", 1234567, 2.25}'",
       "[or] [orb] [or] [r] [orbit] [] [t] [] [or]\n1234567|  2.2\n"},
      {"awk 'BEGIN{s=\"héllo wörld\"; print substr(s,2,1), substr(s,3), index(s,\"l\"), length(s); "
       "match(s,/ö+r/); print RSTART, RLENGTH, substr(s, RSTART, RLENGTH)}'",
       "é llo wörld 3 11\n8 2 ör\n"},
  });
}

// Of the many shortest edit scripts, diff prints the one GNU diff prints: lines without an
// equal on the other side (and, within runs of those, lines with very many) are set aside
// before the search, the common head and tail stay out of it beyond the context shown, and
// the runs of changes slide as GNU's do.
TEST(DiffScript, TheMinimalEditGnuDiffPicks) {
  expect_like_bash({
      {"printf 'm\\nz\\nz\\n' > a; printf 'z\\nm\\nz\\ny\\n' > b; diff a b; echo rc=$?",
       "1d0\n< m\n2a2\n> m\n3a4\n> y\nrc=1\n"},
      // the normal format and -u settle on different scripts, as in GNU diff
      {"printf '%s\\n' a c b b > a; printf '%s\\n' b c b c b a b b > b; diff a b; diff -u a b | sed 1,2d",
       "1c1,3\n< a\n---\n> b\n> c\n> b\n2a5,6\n> b\n> a\n@@ -1,4 +1,8 @@\n-a\n+b\n+c\n+b\n c\n b\n+a\n+b\n b\n"},
      {"printf '%s\\n' a b a b b b c b a > a; echo b > b; diff a b; printf '%s\\n' a b a a b a b a > c; printf "
       "'%s\\n' b a c c c b a b b a b a > d; diff c d; printf '%s\\n' a b b c b c b a > e; printf '%s\\n' c c b c a a "
       "c c c b a > f; diff -U1 e f | sed 1,2d",
       "1d0\n< a\n3,9d1\n< a\n< b\n< b\n< b\n< c\n< b\n< a\n1d0\n< a\n3a3,6\n> c\n> c\n> c\n> b\n4a8\n> "
       "b\n@@ -1,4 +1,2 @@\n-a\n-b\n-b\n+c\n c\n@@ -6,2 +4,7 @@\n c\n+a\n+a\n+c\n+c\n+c\n b\n"},
      // a line with six equals on the other side, amid lines with none, is not matched
      {"printf '%s\\n' x n1 n2 n3 '}' n4 n5 n6 y > a; printf '%s\\n' x '}' '}' '}' '}' '}' '}' y > b; printf "
       "'%s\\n' x '}' '}' '}' '}' '}' y > c; diff a b; diff a c",
       "2,8c2,7\n< n1\n< n2\n< n3\n< }\n< n4\n< n5\n< n6\n---\n> }\n> }\n> }\n> }\n> }\n> }\n2,4d1\n< "
       "n1\n< n2\n< n3\n6,8c3,6\n< n4\n< n5\n< n6\n---\n> }\n> }\n> }\n> }\n",
       1},
  });
}

// grep names a bad bracket expression as GNU grep does: one cut right after "[" or "[^" is not a
// regular expression at all; one cut later is unmatched.
TEST(GrepPattern, BadBracketExpressionsAreNamedAsGnuGrepNamesThem) {
  expect_like_bash({
      {"echo x > f; for p in '[' 'a[' '[^' '[a' '[]' '[[:alpha:' '[b-a]'; do grep -E \"$p\" f; echo $?; grep \"$p\" "
       "f; done 2>&1",
       "grep: Invalid regular expression\n2\ngrep: Invalid regular expression\ngrep: Invalid regular expression\n2\ngrep: "
       "Invalid regular expression\ngrep: Invalid regular expression\n2\ngrep: Invalid regular expression\ngrep: "
       "Unmatched [, [^, [:, [., or [=\n2\ngrep: Unmatched [, [^, [:, [., or [=\ngrep: Unmatched [, [^, [:, [., or "
       "[=\n2\ngrep: Unmatched [, [^, [:, [., or [=\ngrep: Unmatched [, [^, [:, [., or [=\n2\ngrep: Unmatched [, [^, "
       "[:, [., or [=\ngrep: Invalid range end\n2\ngrep: Invalid range end\n",
       2},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
