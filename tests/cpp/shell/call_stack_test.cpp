// Where the shell is: $LINENO (also in traps, after a function or a sourced file returns) and the
// call stack arrays BASH_SOURCE, FUNCNAME and BASH_LINENO, with bash 5.2's values for a run (like
// `bash -c`), a script file run by `bash FILE` or by its path, sourced files and functions.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

const char* const kLib =
    "libf() {\n"
    "  echo \"libf: ${BASH_SOURCE[*]} | ${FUNCNAME[*]} | ${BASH_LINENO[*]} | $LINENO\"\n"
    "}\n"
    "echo \"lib top: ${BASH_SOURCE[*]} | ${FUNCNAME[*]} | ${BASH_LINENO[*]} | $LINENO\"\n"
    "libf\n";

const char* const kMain =
    "echo \"main top: ${BASH_SOURCE[*]} | ${FUNCNAME[*]} | ${BASH_LINENO[*]}\"\n"
    "h() {\n"
    "  libf\n"
    "  echo \"h: ${BASH_SOURCE[*]} | ${FUNCNAME[*]} | ${BASH_LINENO[*]}\"\n"
    "}\n"
    ". ./lib.sh\n"
    "h\n";

// Each row over a tree holding the library, the main script and a sourced helper.
void expect_like_bash_over_scripts(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    auto fs = fixture({{"lib.sh", kLib},
                       {"main.sh", kMain},
                       {"tools/env.sh",
                        "here=$(dirname \"${BASH_SOURCE[0]}\")\n"
                        "where() { echo \"$here ${BASH_SOURCE[0]} ${FUNCNAME[0]}\"; }\n"}});
    EXPECT_TRUE(platform::rt::block_on(fs->chmod("/home/user/main.sh", 0755)));
    auto in = make(fs);
    expect_script(*in, c);
  }
}

// The current line comes back to the call's line when a function, a sourced file or eval
// returns: an ERR trap for a failed call names the call's line.
TEST(Lineno, IsTheCallersLineAgainAfterACallReturns) {
  expect_like_bash_over_scripts({
      {"set -E; trap 'echo \"ERR line=$LINENO\"' ERR\nf() {\n  false\n}\nf\ng() { return 3; }\ng\necho \"after $LINENO\"",
       "ERR line=3\nERR line=5\nERR line=7\nafter 8\n"},
      {"trap 'echo \"ERR line=$LINENO\"' ERR\nf() {\n  false\n}\nf\necho \"after $LINENO\"", "ERR line=5\nafter 6\n"},
      {"set -E; trap 'echo \"ERR $LINENO ${FUNCNAME[0]}\"' ERR\ng() {\n  false\n}\nf() {\n  echo in-f\n  g\n}\nf\n",
       "in-f\nERR 3 g\nERR 7 f\nERR 9 \n", 1},
      {"trap 'echo \"ERR $LINENO\"' ERR\nf() {\n  false\n}\nif true; then\n  f\nfi\nf || true\n! f\nf && :\necho end $LINENO",
       "ERR 6\nend 11\n"},
      {"f() {\n  :\n  :\n}\nf; echo $LINENO\nf\necho $LINENO", "5\n7\n"},
      {"printf 'a=1\\n\\n\\nb=2\\n' > l.sh; . ./l.sh; echo $LINENO\necho $LINENO", "1\n2\n"},
      {"eval $'x=1\\n\\n\\ny=2'; echo $LINENO\necho $LINENO", "1\n2\n"},
  });
}

// BASH_SOURCE[i] is the file FUNCNAME[i] was defined in ("environment" for a function of a run or
// one a child shell inherited), BASH_LINENO[i] the line it was called from; a sourced file is a
// frame named "source", a script file's own level one named "main". FUNCNAME is unset outside
// functions.
TEST(CallStack, SourceFunctionAndLineOfEachFrame) {
  expect_like_bash_over_scripts({
      {kMain,
       "main top:  |  | \n"
       "lib top: ./lib.sh |  | 6 | 4\n"
       "libf: ./lib.sh ./lib.sh | libf source | 5 6 | 2\n"
       "libf: ./lib.sh environment | libf h | 3 7 | 2\n"
       "h: environment | h | 7\n"},
      {"bash main.sh",
       "main top: main.sh |  | 0\n"
       "lib top: ./lib.sh main.sh |  | 6 0 | 4\n"
       "libf: ./lib.sh ./lib.sh main.sh | libf source main | 5 6 0 | 2\n"
       "libf: ./lib.sh main.sh main.sh | libf h main | 3 7 0 | 2\n"
       "h: main.sh main.sh | h main | 7 0\n"},
      {"f() { ./main.sh | tail -n1; }; f",
       "h: ./main.sh ./main.sh | h main | 7 0\n"},
      {"echo ${#BASH_SOURCE[@]} ${#BASH_LINENO[@]} ${#FUNCNAME[@]}; f() { g; }; g() { echo \"${FUNCNAME[@]} | ${BASH_LINENO[@]} | ${BASH_SOURCE[@]}\"; }\nf",
       "0 0 0\ng f | 1 2 | environment environment\n"},
      {"f() { echo \"${FUNCNAME[@]} | ${BASH_LINENO[@]} | ${BASH_SOURCE[@]}\"; }; export -f f; bash -c f; "
       "echo 'f; echo ${BASH_SOURCE[@]}' > c.sh; bash c.sh",
       "f | 1 | environment\nf main | 1 0 | environment c.sh\nc.sh\n"},
      // the idiom for a script's own directory
      {"cd tools; . ./env.sh; where; cd ..; source tools/env.sh; where; cd /; where",
       ". ./env.sh where\ntools tools/env.sh where\ntools tools/env.sh where\n"},
  });
}

// The shell's messages name the file of the running commands, as BASH_SOURCE[0] does: a sourced
// file, a script file, "environment" inside a function of the run; "bash" at the run's top level.
TEST(CallStack, MessagesNameTheFileOfTheRunningCommands) {
  expect_like_bash_over_scripts({
      {"f() { cd /nonexist; }; f 2>&1; cd /nonexist 2>&1",
       "environment: line 1: cd: /nonexist: No such file or directory\n"
       "bash: line 1: cd: /nonexist: No such file or directory\n", 1},
      {"printf 'x=1\\ncd /nonexist\\nlf() { cd /nonexist2; }\\n' > l.sh; . ./l.sh 2>&1; lf 2>&1",
       "./l.sh: line 2: cd: /nonexist: No such file or directory\n"
       "./l.sh: line 3: cd: /nonexist2: No such file or directory\n", 1},
      {"echo 'f() { cd /x; }; f; cd /y' > m.sh; bash m.sh 2>&1",
       "m.sh: line 1: cd: /x: No such file or directory\nm.sh: line 1: cd: /y: No such file or directory\n", 1},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
