// Everyday script idioms, each run against a small fixture with bash 5.2's output (and GNU
// tools') as the expectation.
#include <gtest/gtest.h>

#include <chrono>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

const std::map<std::string, std::string> kList = {{"list", "a\nb\nc\n"}, {"f", "x\n"}};

// A command reads standard input only when it reads it: the rest stays for the loop.
TEST(EverydayIdioms, CommandsInAReadLoopLeaveTheLoopsInput) {
  expect_like_bash(
      {
          {"while read -r l; do echo \"$l\"; cat f >/dev/null; done < list", "a\nb\nc\n"},
          {"while read -r l; do echo \"$l\"; ls >/dev/null; grep -q x f; md5sum f >/dev/null; sed -i 's/x/y/' f; "
           "done < list; cat f",
           "a\nb\nc\ny\n"},
          // a command that does read takes the rest
          {"while read -r l; do echo \"[$l]\"; cat; done < list", "[a]\nb\nc\n"},
          {"{ read -r first; echo \"first=$first\"; cat; } < list", "first=a\nb\nc\n"},
          // like GNU head on a file, head leaves the lines it did not print; a pipe keeps nothing
          {"{ head -n 1; cat; } < list; printf 'p\\nq\\n' | { head -n 1; cat; }", "a\nb\nc\np\n"},
      },
      kList);
  expect_like_bash({{"find . -name 'l*' | sort | while read -r f; do wc -l \"$f\"; head -n1 f; done",
                     "3 ./list\nx\n1 ./lone\nx\n"}},
                   {{"list", "a\nb\nc\n"}, {"lone", "1\n"}, {"f", "x\n"}});
}

TEST(EverydayIdioms, StatusSeenByAssignments) {
  expect_like_bash({
      {"false; rc=$?; echo $rc; false || r=$?; echo $r; false; x=$(true) y=$?; echo $y; false; x=$(exit 3); "
       "echo $?; false; $empty; echo $?",
       "1\n1\n0\n3\n0\n"},
  });
}

TEST(EverydayIdioms, FileAndProcessSubstitution) {
  expect_like_bash({{"x=$(<f); echo \"[$x]\"; y=$(< missing); echo \"st=$? [$y]\"; z=\"$(< f)\"; echo ${#z}",
                     "[one\ntwo]\nst=1 []\n7\n"}},
                   {{"f", "one\ntwo\n\n"}});
  expect_like_bash({{"diff <(ls a) <(ls b); echo rc=$?", "2c2\n< y\n---\n> z\nrc=1\n"}},
                   {{"a/x", ""}, {"a/y", ""}, {"b/x", ""}, {"b/z", ""}});
  expect_like_bash({{"mapfile -t arr < <(printf '1\\n2\\n3\\n'); echo ${#arr[@]} ${arr[2]}; while read -r l; do "
                     "echo \"L $l\"; done < <(ls a); echo <(true) <(true)",
                     "3 3\nL x\nL y\n/dev/fd/63 /dev/fd/62\n"}},
                   {{"a/x", ""}, {"a/y", ""}});
  expect_like_bash({
      {"echo hi > >(tr a-z A-Z); printf 'abc' | tee >(wc -c) >/dev/null; cat <(echo in) - <<< there",
       "HI\n3\nin\nthere\n"},
  });
}

TEST(EverydayIdioms, ErrexitTrapsAndArithmeticErrors) {
  expect_like_bash({
      // set -e is off inside $(...) unless inherit_errexit
      {"set -e; x=$(false; echo after); echo \"x=$x\"; shopt -s inherit_errexit; y=$(false; echo after2); "
       "echo \"y=$y\"",
       "x=after\n", 1},
      {"trap 'echo ERR $?' ERR; false; echo a; false || true; if false; then :; fi; ! false; "
       "f() { false; echo in f; }; f; (false); x=$(false); echo end",
       "ERR 1\na\nin f\nERR 1\nERR 1\nend\n"},
      {"set -E; trap 'echo ERR' ERR; f() { false; echo in f; }; f; (false; echo sub)", "ERR\nin f\nERR\nsub\n"},
      {"set -e; trap 'echo ERR' ERR; false; echo no", "ERR\n", 1},
      {"trap 'echo parent' EXIT; ( trap 'echo sub-exit' EXIT; echo hi ); x=$(trap 'echo bye' EXIT; echo in); "
       "echo \"x=$x\"; (echo nested; exit 3); echo \"rc=$?\"",
       "hi\nsub-exit\nx=in\nbye\nnested\nrc=3\nparent\n"},
      // $(trap -p) still lists the traps it does not run
      {"trap 'echo x' EXIT; trap 'echo y' INT; t=$(trap -p); echo \"[$t]\"; ( trap 'echo z' USR1; trap -p )",
       "[trap -- 'echo x' EXIT\ntrap -- 'echo y' SIGINT]\ntrap -- 'echo z' SIGUSR1\nx\n"},
      // an arithmetic error abandons the rest of its line, not the script
      {"echo $((1/0)); echo same\necho next $?\nf() { echo $((1/0)); echo in; }\nf\necho after-f $?\n"
       "[[ 1/0 -eq 0 ]]; echo \"cond $?\"\nlet x=1/0; echo \"let $?\"\nfor ((i=0; i<1/0; i++)); do :; done; "
       "echo \"for $?\"\nx=$(echo $((1/0)); echo insub); echo \"x=$x $?\"\n(echo $((1/0)); echo insub2); "
       "echo \"sub $?\"\neval $'echo $((1/0))\\necho second'; echo \"eval $?\"\nset -e; echo $((1/0))\necho still",
       "next 1\nafter-f 1\ncond 1\nlet 1\nfor 1\nx= 1\nsub 1\nsecond\neval 0\nstill\n"},
  });
}

// Builtins read their options as bash does (clusters, values attached or in the next word, an
// empty value included) and set what scripts go on to use.
TEST(EverydayIdioms, BuiltinOptionsAndWhatTheyLeaveBehind) {
  const std::string usage =
      " [-d delim] [-n count] [-O origin] [-s count] [-t] [-u fd] [-C callback] [-c quantum] [array]\n";
  expect_like_bash(
      {
          {"printf 'a,b,c' | { mapfile -d, x; declare -p x; }; printf '1\\n2\\n3\\n' | { mapfile -tn 2 x; declare -p x; "
           "}; printf '1\\n2\\n3\\n' | { mapfile -ts1 x; declare -p x; }; printf '1\\n2\\n' | { x=(a b); mapfile -tO 5 "
           "x; declare -p x; }; printf '1\\n2\\n' | { readarray -tO5 -- x; declare -p x; }",
           "declare -a x=([0]=\"a,\" [1]=\"b,\" [2]=\"c\")\ndeclare -a x=([0]=\"1\" [1]=\"2\")\n"
           "declare -a x=([0]=\"2\" [1]=\"3\")\ndeclare -a x=([0]=\"a\" [1]=\"b\" [5]=\"1\" [6]=\"2\")\n"
           "declare -a x=([5]=\"1\" [6]=\"2\")\n"},
          // the idiom for names with any bytes in them
          {"mapfile -td '' files < <(find . -type f -print0 | sort -z); declare -p files",
           "declare -a files=([0]=\"./a\" [1]=\"./b c\")\n"},
          {"mapfile -x 2>&1; echo $?; readarray -n 2>&1; echo $?; mapfile -n 2x 2>&1; echo $?; mapfile -u x 2>&1; "
           "mapfile -c 0 x 2>&1; mapfile 1x 2>&1 <<< y; echo $?",
           "bash: line 1: mapfile: -x: invalid option\nmapfile: usage: mapfile" + usage +
               "2\nbash: line 1: readarray: -n: option requires an argument\nreadarray: usage: readarray" + usage +
               "2\nbash: line 1: mapfile: 2x: invalid line count\n1\n"
               "bash: line 1: mapfile: x: invalid file descriptor specification\n"
               "bash: line 1: mapfile: 0: invalid callback quantum\nbash: line 1: mapfile: `1x': not a valid identifier\n1\n"},
          // getopts sets OPTIND past the options even when there are none: a `local OPTIND` of a
          // function called without options is 1, and `shift $((OPTIND-1))` works under set -e
          {"f() { local OPTIND o; while getopts v o; do echo \"opt $o\"; done; shift $((OPTIND-1)); echo \"rest: $*\"; }; "
           "set -e; f a b; f -v c; set +e; g() { local OPTIND; getopts ab o file; echo \"[$OPTIND] $? [$o]\"; "
           "getopts ab o; echo \"[$OPTIND] $?\"; }; g; unset OPTIND; getopts a o x; echo \"[$OPTIND]\"",
           "rest: a b\nopt v\nrest: c\n[1] 1 [?]\n[1] 1\n[1]\n"},
          // type -a: everything a name stands for, files along PATH in its order
          {"mkdir -p bin; printf '#!/bin/bash\\necho hi\\n' > bin/ls; chmod +x bin/ls; printf 'x\\n' > bin/data; "
           "type -a ls; PATH=bin:$PATH; type -a ls; f() { :; }; type -a f echo; type -at echo ls if f; "
           "type -ap echo printf ls; type -aP echo; type -a nothere data 2>&1; echo \"st=$?\"; type -at nothere; "
           "echo \"st=$?\"",
           "ls is /usr/bin/ls\nls is /bin/ls\nls is bin/ls\nls is /usr/bin/ls\nls is /bin/ls\nf is a function\n"
           "f () \n{ \n    :\n}\necho is a shell builtin\necho is /usr/bin/echo\necho is /bin/echo\nbuiltin\nfile\n"
           "file\nfile\nfile\nfile\nkeyword\nfunction\n/usr/bin/echo\n/bin/echo\n/usr/bin/printf\n/bin/printf\n"
           "bin/ls\n/usr/bin/ls\n/bin/ls\n/usr/bin/echo\n/bin/echo\nbash: line 1: type: nothere: not found\n"
           "bash: line 1: type: data: not found\nst=1\nst=1\n"},
      },
      {{"a", ""}, {"b c", ""}});
}

// [[ =~ ]] judges validity as glibc does (an invalid pattern fails the test with 2, as in bash)
// and handles patterns of any length without recursing per element, back-references included:
// no pattern ends the run.
TEST(EverydayIdioms, RegexValidityAndLongPatterns) {
  struct Case {
    const char* ere;
    int bash_status;  // 2: invalid
  } cases[] = {
      {"*a", 2},      {"a**", 0},   {"+a", 2},       {"a|*b", 2},     {"()", 0},        {"a{1,2}", 0},
      {"a{,2}", 0},   {"a{2,1}", 2}, {"a{", 2},      {"{1}a", 2},     {"[a", 2},        {"a)", 1},
      {"(a", 2},      {"[[:foo:]]", 2}, {"[b-a]", 2}, {"a\\", 2},     {"a||b", 0},      {"^*a", 2},
      {"x{32768}", 2}, {"\\1", 2},  {"(a)\\1", 0}, {"(a)\\2", 2},   {"a{,}", 0},      {"}", 1},
      {"[]a]", 0},    {"a+*", 0},   {"[[.hyphen.]]", 2},
  };
  for (auto& c : cases) {
    auto in = make();
    RunResult r = run(*in, std::string("r='") + c.ere + "'; [[ aab =~ $r ]]; echo $?");
    ASSERT_FALSE(r.error) << c.ere << ": " << r.error->to_string();
    EXPECT_EQ(r.out, std::to_string(c.bash_status) + "\n") << c.ere;
    EXPECT_EQ(r.err, "") << c.ere;
  }
  std::string alternatives, stars, groups;
  for (int i = 0; i < 50000; ++i) alternatives += "a|";
  for (int i = 0; i < 50000; ++i) stars += "a*";
  for (int i = 0; i < 30000; ++i) groups += "(a)";
  auto in = make();
  RunResult r = run(*in, "r='" + alternatives + "b'; [[ b =~ $r ]] && echo alternatives; s='" + stars +
                             "'; [[ aaa =~ ^$s$ ]] && echo stars; g='" + groups + "'; [[ x =~ $g ]]; echo $?; t=a'" +
                             std::string(100000, '*') + "'; [[ x =~ $t ]]; echo $?");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "alternatives\nstars\n1\n0\n");
  // back-references go to the backtracking matcher, which takes patterns of any length
  const std::string b(3000, 'b');
  r = run(*in, "w='(a)" + b + "\\1'; s=xa" + b + "a; [[ $s =~ $w ]]; echo $? ${#BASH_REMATCH[0]} ${BASH_REMATCH[1]}; " +
                   "[[ x =~ $w ]]; echo $?; w2='(a)" + b + "\\2'; [[ x =~ $w2 ]]; echo $?");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "0 3002 a\n1\n2\n");
}

// Long expansions and matchers poll the run's deadline: a run ends soon after its timeout
// (the bound below is generous for loaded machines; without the checks these take minutes).
TEST(EverydayIdioms, LongExpansionsEndAtTheTimeout) {
  ExecutionLimits l;
  l.timeout = std::chrono::milliseconds(200);
  const char* scripts[] = {
      "x=$(printf 'a%.0s' {1..20000}); y=${x//!(!(!(b)))c/d}",
      "x=$(printf 'a%.0s' {1..20000}); [[ $x == *!(!(!(b)))c ]]",
      "x=$(printf 'a%.0s' {1..50000}); y=${x%!(!(b))b}",
  };
  for (const char* script : scripts) {
    auto in = make(nullptr, l);
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(*in, script);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.error) << script;
    EXPECT_EQ(r.error->kind, ErrorKind::Limit) << script;
    EXPECT_LT(took, std::chrono::seconds(10)) << script;
  }
  // what used to be slow is now quick: these finish well inside the default limits
  auto in = make();
  RunResult r = run(*in, "x=$(printf '%0131072d' 0); x=${x//0/a}; y=${x//a/b}; echo ${#y}; "
                         "s=$(printf 'a%.0s' {1..3000}); y=${s//*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b/x}; echo ${#y}");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "131072\n3000\n");
}

TEST(EverydayIdioms, PathnameExpansion) {
  const std::map<std::string, std::string> tree = {{"f", ""},     {"a/g", ""},  {"a/b/h", ""},  {"a/b/c/i", ""},
                                                   {"d/j", ""},   {".hf", ""},  {".h/x/y", ""}};
  expect_like_bash(
      {
          {"shopt -s globstar; echo 1 **; echo 2 **/; echo 3 a/**; echo 4 **/h; echo 5 */; echo 6 **/*; "
           "echo 7 a/**/; echo 8 */*/; echo 9 .*",
           "1 a a/b a/b/c a/b/c/i a/b/h a/g d d/j f\n2 a/ a/b/ a/b/c/ d/\n3 a/ a/b a/b/c a/b/c/i a/b/h a/g\n"
           "4 a/b/h\n5 a/ d/\n6 a a/b a/b/c a/b/c/i a/b/h a/g d d/j f\n7 a/ a/b/ a/b/c/\n8 a/b/\n9 .h .hf\n"},
          // without globstar `**` is `*`
          {"echo **/h */b", "**/h a/b\n"},
      },
      tree);
  expect_like_bash({{"echo */ x*/; shopt -s nullglob; echo [*/]; echo d*/ f*/", "d2/ dir/ x*/\n\nd2/ dir/\n"}},
                   {{"f", ""}, {"dir/x", ""}, {"d2/", ""}, {"file2", ""}});
}

TEST(EverydayIdioms, PatternsOnLongSubjects) {
  expect_like_bash({
      {"shopt -s extglob; x=$(printf 'ab%.0s' {1..5000}); [[ $x == +(ab) ]] && echo plus; [[ ${x}c == +(ab)c ]] && "
       "echo plusc; [[ $x == *(a|b|ab)b ]] && echo star; y=${x//+(ab)/-}; echo \"$y\"; echo ${#x}",
       "plus\nplusc\nstar\n-\n10000\n"},
  });
}

TEST(EverydayIdioms, CaseMappingOfUtf8AndTheCallStack) {
  expect_like_bash({
      {"s='héllo wörld ß'; echo \"${s^^} ${s^} ${s,,} ${s~~}\"; t='ÉCOLE'; echo \"${t,,} ${t,} ${t@L} ${s@U} ${s@u}\"; "
       "echo \"${s^^[éö]}\"; echo ${#s}",
       "HÉLLO WÖRLD ß Héllo wörld ß héllo wörld ß HÉLLO WÖRLD ß\nécole éCOLE école HÉLLO WÖRLD ß Héllo wörld ß\n"
       "hÉllo wÖrld ß\n13\n"},
      {"f() { g; }; g() { echo \"${FUNCNAME[@]}\" ${#FUNCNAME[@]} ${FUNCNAME[1]}; }; f; echo \"[${FUNCNAME[@]}]\"",
       "g f 2 f\n[]\n"},
  });
}

// Output to files and pipes is never cut: the output cap applies only to the run's own capture,
// and a bound on what is held in memory ends the run with the limit error.
TEST(EverydayIdioms, RedirectedOutputIsNeverCut) {
  ExecutionLimits small_capture;
  small_capture.max_output_bytes = 1000;
  auto fs = fixture({});
  auto in = make(fs, small_capture);
  RunResult r = run(*in, "seq 1 20000 > n; wc -c < n; seq 1 20000 | wc -c; x=$(seq 1 20000); echo ${#x}; "
                   "for i in 1 2 3; do seq 1 10000; done > m; wc -l < m; sed 's/1/one/' n > o && mv o n; wc -l < n");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "108894\n108894\n108893\n30000\n20000\n");

  ExecutionLimits small_buffers;
  small_buffers.max_buffer_bytes = 4096;
  for (const char* script : {"seq 1 2000 | wc -c", "x=$(seq 1 2000)", "seq 1 2000 > f", "cat <(seq 1 2000)"}) {
    auto in2 = make(fixture({}), small_buffers);
    RunResult r2 = run(*in2, script);
    ASSERT_TRUE(r2.error) << script;
    EXPECT_EQ(r2.error->kind, ErrorKind::Limit) << script;
    EXPECT_EQ(r2.error->message, "maximum buffered output exceeded (4096 bytes)") << script;
  }
  // a loop writing a file in small pieces is written out as it goes, within the bound
  auto in3 = make(fixture({}), small_buffers);
  RunResult r3 = run(*in3, "for ((i = 1; i <= 3000; i++)); do echo $i; done > f; wc -l < f");
  ASSERT_FALSE(r3.error) << r3.error->to_string();
  EXPECT_EQ(r3.out, "3000\n");
}

}  // namespace
}  // namespace kivo::shell::testing
