// Exit statuses and error texts that scripts test, each case with bash 5.2's output (run as
// `bash -c`, standard error a pipe) as the expectation.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// Each row runs on a new interpreter and compares standard error exactly. At top level the prefix
// is `bash: line N:`, and inside a function it is `environment: line N:`. Status 127 is the status
// of the whole run: under set -u, or with ${zz?gone}, the failed expansion ends a `bash -c` run,
// so `after` never prints. Inside a subshell or a command substitution only that child exits, with
// 1, and the script goes on.
TEST(ExitStatus, UnsetVariablesAndMisplacedReturn) {
  // The `${nope[@]}` row shows that set -u lets empty array expansions and `$@` through without
  // error. `return` outside a function reports the misuse and sets $? to 2 each time, but does not
  // stop the script. `exec nosuch` ends the run with 127.
  expect_like_bash_with_stderr({
      {"set -u; echo $zz; echo after", "", 127, "bash: line 1: zz: unbound variable\n"},
      {"set -u; f() { echo $zz; }; f; echo after", "", 127, "environment: line 1: zz: unbound variable\n"},
      {"set -u; eval 'echo $zz'; echo after", "", 127, "bash: line 1: zz: unbound variable\n"},
      {"echo ${zz?gone}; echo after", "", 127, "bash: line 1: zz: gone\n"},
      {"set -u; x=$((yy + 1)); echo after", "", 127, "bash: line 1: yy: unbound variable\n"},
      // a subshell exits with 1
      {"(set -u; echo $zz); echo st=$?", "st=1\n", 0, "bash: line 1: zz: unbound variable\n"},
      {"x=$(set -u; echo $zz); echo st=$?", "st=1\n", 0, "bash: line 1: zz: unbound variable\n"},
      // the parameter as written
      {"set -u; i=1; echo ${arr[i]}", "", 127, "bash: line 1: arr[i]: unbound variable\n"},
      {"set -u; echo $1", "", 127, "bash: line 1: $1: unbound variable\n"},
      {"set -u; echo ${#nope[@]}", "", 127, "bash: line 1: nope: unbound variable\n"},
      {"set -u; echo \"${nope[@]}\" \"$@\" ${!nope[@]} end", "end\n"},
      {"return; echo $?; return 5; echo $?", "2\n2\n", 0,
       "bash: line 1: return: can only `return' from a function or sourced script\n"
       "bash: line 1: return: can only `return' from a function or sourced script\n"},
      {"echo\nnosuch; echo $?", "\n127\n", 0, "bash: line 2: nosuch: command not found\n"},
      {"exec nosuch; echo after", "", 127, "bash: line 1: exec: nosuch: not found\n"},
  });
}

// A script read from standard input, rather than given as `bash -c`, exits with status 1 instead
// of 127 on the same errors.
TEST(ExitStatus, ScriptFileModeExitsWithOne) {
  InterpreterBuilder b;
  b.fs(fixture({})).script_from_stdin(true);
  auto in = b.build();
  RunResult r = run(*in, "set -u\necho $zz\necho after");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The same interpreter serves a second run, and ${zz?gone} ends that one with 1 as well.
  EXPECT_EQ(run(*in, "echo ${zz?gone}; echo after").status, 1);
}

// "EXPR: MESSAGE (error token is "TOKEN")": the innermost expression, and the rest of it from
// the token bash stopped at.
TEST(ArithmeticErrors, NameTheRestOfTheExpressionAsBashDoes) {
  struct Expr {
    const char* text;
    const char* message;
  };
  // Worked example: for `1/0 + 5` bash stops at the divisor, so the error token runs from `0` to
  // the end, `0 + 5`, while EXPR is the whole text. For `a[1/0] + 3` the subscript is the
  // innermost expression, so only `1/0` is named. Leading spaces are trimmed from EXPR but
  // trailing ones kept, as ` 2 + 3 * ` shows.
  const Expr exprs[] = {
      {"1+", "1+: syntax error: operand expected (error token is \"+\")"},
      {" 2 + 3 * ", "2 + 3 * : syntax error: operand expected (error token is \"* \")"},
      {"1 +* 2", "1 +* 2: syntax error: operand expected (error token is \"* 2\")"},
      {"1/0 + 5", "1/0 + 5: division by 0 (error token is \"0 + 5\")"},
      {"4 / (0) + 1", "4 / (0) + 1: division by 0 (error token is \"(0) + 1\")"},
      {"x=1, x /= 0", "x=1, x /= 0: division by 0 (error token is \"0\")"},
      {"1 ** -1 + 3", "1 ** -1 + 3: exponent less than 0 (error token is \"+ 3\")"},
      {"1 ? 2", "1 ? 2: `:' expected for conditional expression (error token is \"2\")"},
      {"1 2 3", "1 2 3: syntax error in expression (error token is \"2 3\")"},
      {"3 = 4", "3 = 4: attempted assignment to non-variable (error token is \"= 4\")"},
      {"1 @ 2", "1 @ 2: syntax error: invalid arithmetic operator (error token is \"@ 2\")"},
      {"--", "--: syntax error: operand expected (error token is \"-\")"},
      {"x[", "x[: bad array subscript (error token is \"x[\")"},
      {"2 * 09 + 1", "2 * 09: value too great for base (error token is \"09\")"},
      {"1 2#3", "1 2#3: value too great for base (error token is \"2#3\")"},
      {"a[1/0] + 3", "1/0: division by 0 (error token is \"0\")"},
  };
  // A new interpreter per expression keeps a variable set by one row, such as x in `x=1, x /= 0`,
  // out of the next.
  for (const Expr& e : exprs) {
    auto in = make();
    std::string script = std::string("echo $((") + e.text + "))\necho next";
    RunResult r = run(*in, script);
    // The error must reach the script's standard error, not end the run with an interpreter error.
    ASSERT_FALSE(r.error) << script;
    EXPECT_EQ(r.err, std::string("bash: line 1: ") + e.message + "\n") << script;
    EXPECT_EQ(r.out, "next\n") << script;
  }
  // Here the failing text arrives through a variable's value, and the message names that value (`1
  // +`, not `y + 1`). let, (( and [[ each put their own name before it. In `x += x += 2` the
  // result 4 means the left x was read as 1 before the inner assignment made it 3: 1 + 3 = 4.
  expect_like_bash_with_stderr({
      // a variable's value is an expression of its own, named in the message
      {"x='1 +'; y='x * 2'; echo $((y + 1))", "", 1, "bash: line 1: 1 +: syntax error: operand expected (error token is \"+\")\n"},
      {"x=08; echo $((x))", "", 1, "bash: line 1: 08: value too great for base (error token is \"08\")\n"},
      {"let '1 +'; (( 1 + )); [[ 1+ -eq 2 ]]; echo $?", "1\n", 0,
       "bash: line 1: let: 1 +: syntax error: operand expected (error token is \"+\")\n"
       "bash: line 1: ((: 1 + : syntax error: operand expected (error token is \"+ \")\n"
       "bash: line 1: [[: 1+: syntax error: operand expected (error token is \"+\")\n"},
      {"for ((i = 0; i < 1+; i++)); do :; done; echo $?", "1\n", 0,
       "bash: line 1: ((: i < 1+: syntax error: operand expected (error token is \"+\")\n"},
      {"echo $(( \"1 + 2\" * 3 )) $((0x)) $((0x + 1))", "7 0 1\n"},
      {"x=1; echo $(( x += x += 2 ))", "4\n"},
  });
}

// A subscript in a variable's value is expanded as a word when the variable is evaluated.
TEST(ArithmeticSubscripts, ExpandCommandSubstitutionsFromValues) {
  // Worked example for the third row: `$((x + x))` evaluates x twice and expands its subscript
  // anew each time. So i goes from 0 to 1 to 2, and the sum is a[0] + a[1] = 7 + 8 = 15. In the
  // fourth row the comma runs i++ first, so x's `a[$i]` then reads a[1], which is 8.
  expect_like_bash_with_stderr({
      {"a=(1 2); x='a[$(echo 1)]'; echo $((x))", "2\n"},
      {"a=(0 1 2); b=(3 4 5); e='a[$(echo 2)]'; echo \"${b[e]}\"; b[e]=z; echo ${b[*]}", "5\n3 4 z\n"},
      // an assignment before the expansion happens once
      {"i=0; x='a[$((i++))]'; a=(7 8); echo $((x + x)) $i", "15 2\n"},
      {"i=0; x='a[$i]'; a=(7 8); echo $(( i++, x )) $i", "8 1\n"},
  });
}

// An indexed array's subscript keeps its single quotes for the arithmetic, where they are an
// error; double quotes, associative keys and the subscripts of a compound assignment lose them.
TEST(ArithmeticSubscripts, SingleQuotesAreAnErrorInAnIndexedSubscript) {
  const char* error = "bash: line 2: '1': syntax error: operand expected (error token is \"'1'\")\n";
  expect_like_bash_with_stderr({
      {"a=(x y)\na['1']=z; echo same", "", 1, error},
      {"a=(x y)\necho ${a['1']}", "", 1, error},
      {"a=(x y)\necho ${!a['1']}", "", 1, error},
      {"a=(x y); a[\"1\"]=z; a[1 + \"0\"]+=w; echo ${a[*]}", "x zw\n"},
      {"declare -A h; h['k']=v; echo ${h['k']} ${h[k]}", "v v\n"},
      {"a=(['1']=x); a+=(['2']=y); echo ${a[*]}", "x y\n"},
  });
}

// A character range passes through '`': bash reads each produced word again, and a backquote
// with text after it is an unclosed command substitution that abandons the command line.
TEST(BraceExpansion, ARangeThatProducesABackquoteIsABadSubstitution) {
  expect_like_bash_with_stderr({
      {"echo -{z..A}-; echo same\necho next $?", "next 1\n", 0,
       "bash: line 1: bad substitution: no closing \"`\" in `-\n"},
      {"printf '<%s>' {Z..b} {a,b\\\\}", "<Z><[><><]><^><_><`><a><b><a><b\\>"},
  });
}

// The expressions of for (( )) run on the loop's line each time round, not the body's last one.
TEST(LineNumbers, ArithmeticForExpressionsKeepTheLoopsLine) {
  expect_like_bash_with_stderr({
      {"echo one\nfor (( i = 0; i < $LINENO; i++ )); do\n  echo $i\ndone", "one\n0\n1\n"},
      {"for ((i = 0; i < 2; i++)); do\n  :\n  (( i > 0 && 1 + ))\ndone; for ((i = 0; i < 1; i += 1 +)); do\n:\ndone",
       "",
       1,
       "bash: line 3: ((: i > 0 && 1 + : syntax error: operand expected (error token is \"+ \")\n"
       "bash: line 3: ((: i > 0 && 1 + : syntax error: operand expected (error token is \"+ \")\n"
       "bash: line 4: ((: i += 1 +: syntax error: operand expected (error token is \"+\")\n"},
  });
}

// A failed assignment drops the rest of its command line but lets the next line run, with $? set
// to 1. Inside a function it also drops the rest of the calling line, so neither `in f` nor `after
// f` prints. Inside a subshell or an eval it ends only that, with 1, and under set -e it ends the
// run with 1.
TEST(FailedAssignments, AbandonTheCommandLine) {
  expect_like_bash_with_stderr({
      {"readonly r=1\nr=2; echo same line\necho next $?", "next 1\n", 0, "bash: line 2: r: readonly variable\n"},
      {"readonly r=1\nf() { r=3; echo in f; }\nf; echo after f\necho last", "last\n", 0,
       "environment: line 2: r: readonly variable\n"},
      {"readonly r=1\n(r=2; echo in sub); echo $?", "1\n", 0, "bash: line 2: r: readonly variable\n"},
      {"readonly r=1\neval 'r=7; echo in eval'; echo $?", "1\n", 0, "bash: line 2: r: readonly variable\n"},
      {"a=(1)\na[-5]=x; echo same\necho next", "next\n", 0, "bash: line 2: a[-5]: bad array subscript\n"},
      // a prefix assignment is skipped; the command runs
      {"readonly r=1; r=2 echo x; echo $?", "x\n0\n", 0, "bash: line 1: r: readonly variable\n"},
      {"readonly r=1; declare r=5; echo $?", "1\n", 0, "bash: line 1: declare: r: readonly variable\n"},
      {"set -e; readonly r=1\nr=2\necho after", "", 1, "bash: line 2: r: readonly variable\n"},
      // a declaration builtin's compound assignment abandons the line as well
      {"readonly r=1\nexport r=(a b); echo same line\necho next $?", "next 1\n", 0,
       "bash: line 2: r: readonly variable\n"},
      {"readonly r=1\ndeclare -a r=(x); echo same line\necho next $?", "next 1\n", 0,
       "bash: line 2: r: readonly variable\n"},
      {"readonly r=1\nreadonly r+=(x); echo same line\necho next $?", "next 1\n", 0,
       "bash: line 2: r: readonly variable\n"},
      {"readonly r=1\nf() { declare -g r=(x); echo in f; }\nf; echo after f\necho next $?", "next 1\n", 0,
       "environment: line 2: r: readonly variable\n"},
      {"set -e; readonly r=1\nexport r=(a)\necho after", "", 1, "bash: line 2: r: readonly variable\n"},
      // a builtin that stores into a read-only name fails
      {"readonly v=(1); printf -v 'v[0]' x; echo $?", "1\n", 0, "bash: line 1: v: readonly variable\n"},
      {"readonly x=1; printf -v x y; echo $?", "1\n", 0, "bash: line 1: x: readonly variable\n"},
      {"readonly REPLY=1; read <<< hi; echo $?", "1\n", 0, "bash: line 1: REPLY: readonly variable\n"},
  });
}

// Builtins that set a read-only variable report it and fail as bash's do.
TEST(FailedAssignments, BuiltinsThatSetAReadOnlyNameReportIt) {
  // The `d/` entry in the fixture map gives the cd and pushd rows a directory d under /home/user.
  // The expected PWD and dirs output are what prove the change of directory.
  expect_like_bash_with_stderr(
      {
          // cd and popd still change the directory
          {"readonly PWD; cd /; echo \"cd $? $PWD\"", "cd 1 /home/user\n", 0,
           "bash: line 1: PWD: readonly variable\n"},
          {"readonly OLDPWD; cd d; echo \"cd $? $PWD\"", "cd 1 /home/user/d\n", 0,
           "bash: line 1: OLDPWD: readonly variable\n"},
          {"cd d; pushd ~ >/dev/null; readonly OLDPWD; popd; echo \"po $?\"; dirs", "po 1\n~/d ~/d\n", 0,
           "bash: line 1: OLDPWD: readonly variable\n"},
          // getopts: the option's name fails it (status 2; 1 past the options), OPTARG does not
          {"readonly o; getopts a o -a; echo \"g $?\"; getopts a o -b; echo \"g $?\"", "g 2\ng 1\n", 0,
           "bash: line 1: o: readonly variable\nbash: line 1: o: readonly variable\n"},
          {"readonly OPTARG; getopts a: p -a x; echo \"g $? $p $OPTIND\"", "g 0 a 3\n", 0,
           "bash: line 1: OPTARG: readonly variable\n"},
          // ${x:=word} abandons the command line
          {"readonly x\necho ${x:=d}; echo same\necho next $?", "next 1\n", 0, "bash: line 2: x: readonly variable\n"},
      },
      {{"d/", ""}});
}

// With no here-document of its own, `$(cat)` on an assignment-only command reads none of the
// command's `<<EOF` body, so x is empty. A here-document written inside the substitution feeds
// that cat, even when its body begins after the closing `)` or the substitution uses backquotes.
TEST(HereDocuments, OnAnAssignmentOnlyCommandTheSubstitutionReadsItsOwnInput) {
  expect_like_bash_with_stderr({
      {"x=$(cat) <<EOF\nhello\nEOF\necho \"[$x]\"", "[]\n"},
      {"x=$(cat <<EOF\nhello\nEOF\n)\necho \"[$x]\"", "[hello]\n"},
      {"a=$(cat <<EOF); echo \"[$a]\"\nsame line\nEOF", "[same line]\n"},
      {"b=`cat <<EOF\nbacktick\nEOF`; echo \"[$b]\"", "[backtick]\n"},
  });
}

// A write to /dev/full fails for each command, and each reports it in its own words and with its
// own status, which the rows copy. The fixture file f gives the tools two lines to read. The
// `true` and `cat /dev/null` row shows that opening /dev/full without writing, or writing nothing,
// succeeds with 0.
TEST(DeviceFull, WritesFailWithNoSpaceLeft) {
  expect_like_bash_with_stderr(
      {
          {"echo hi > /dev/full; echo $?", "1\n", 0, "bash: line 1: echo: write error: No space left on device\n"},
          {"printf x >> /dev/full; echo $?", "1\n", 0, "bash: line 1: printf: write error: No space left on device\n"},
          {"cat f > /dev/full; echo $?", "1\n", 0, "cat: write error: No space left on device\n"},
          {"grep a f > /dev/full; echo $?", "2\n", 0, "grep: write error: No space left on device\n"},
          {"sed p f > /dev/full; echo $?", "4\n", 0, "sed: couldn't flush stdout: No space left on device\n"},
          {"cp f /dev/full; echo $?", "1\n", 0, "cp: error writing '/dev/full': No space left on device\n"},
          {"echo a | tee /dev/full; echo $?", "a\n1\n", 0, "tee: /dev/full: No space left on device\n"},
          {"true > /dev/full; cat /dev/null > /dev/full; echo $?", "0\n"},
          // the GNU tools with words or a status of their own
          {"sort f > /dev/full; echo $?", "2\n", 0,
           "sort: fflush failed: 'standard output': No space left on device\nsort: write error\n"},
          {"awk 1 f > /dev/full; echo $?", "2\n", 0, "awk: close failed on file /dev/stdout (No space left on device)\n"},
          {"wc f > /dev/full; md5sum f > /dev/full; sha256sum f > /dev/full; du f > /dev/full; echo $?", "1\n", 0,
           "wc: write error\nmd5sum: write error\nsha256sum: write error\ndu: write error\n"},
          {"ls > /dev/full; echo $?", "2\n", 0, "ls: write error: No space left on device\n"},
          {"find f > /dev/full; echo $?", "1\n", 0,
           "find: \u2018standard output\u2019: No space left on device\nfind: write error\n"},
          {"echo c | diff f - > /dev/full; echo $?", "2\n", 0, "diff: standard output: No space left on device\n"},
          {"env > /dev/full; echo $?; expr 1 + 1 > /dev/full; echo $?", "125\n3\n", 0,
           "env: write error: No space left on device\nexpr: write error: No space left on device\n"},
          {"/usr/bin/sort f > /dev/full; echo $?", "2\n", 0,
           "sort: fflush failed: 'standard output': No space left on device\nsort: write error\n"},
      },
      {{"f", "a\nb\n"}});
}

// One script builds a tree of links and checks -ef. A link, a link to a link and `d/.` all match
// their targets; two different files do not. A missing or dangling name matches nothing, not even
// itself.
TEST(TestBuiltin, FileComparisonsFollowSymbolicLinks) {
  expect_like_bash_with_stderr({
      {"touch a b; ln -s a la; ln -s la lla; mkdir d; ln -s d ld; ln -s missing dangling\n"
       "[ a -ef la ] && echo 1; [ lla -ef a ] && echo 2; [[ a -ef lla ]] && echo 3; [ a -ef b ] || echo 4\n"
       "[ nope -ef nope ] || echo 5; [ d/. -ef ld ] && echo 6; [ dangling -ef dangling ] || echo 7",
       "1\n2\n3\n4\n5\n6\n7\n"},
  });
}

// Worked example: parsed as a long double, 2.35 lies just below 2.35, so %5.1f gives `2.3`, padded
// to five columns. The exact halves 0.125 and 2.5 round to even, giving 0.12 and 2. In the third
// row printf still prints the leading number of `3abc` and `1,5` while reporting each, and `'A`
// gives the character's code, 65.
TEST(Printf, FloatsRoundAsLongDoubles) {
  expect_like_bash_with_stderr({
      {"printf '%5.1f|%.2f|%.1f|%.0f|%.3g\\n' 2.35 0.125 0.05 2.5 2.675", "  2.3|0.12|0.1|2|2.67\n"},
      {"printf '%.20f %a %g\\n' 0.1 1 1e-320", "0.10000000000000000000 0x8p-3 1e-320\n"},
      {"printf '%f|' 3abc 1,5 \"'A\"; echo", "3.000000|1.000000|65.000000|\n", 0,
       "bash: line 1: printf: 3abc: invalid number\nbash: line 1: printf: 1,5: invalid number\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
