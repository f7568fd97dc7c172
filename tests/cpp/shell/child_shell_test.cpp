// `bash` and `sh` as commands: a child interpreter over the same filesystem that sees only what
// a new process would (exported variables and functions), gives back only its status and
// output, and stays inside the run's limits.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// Expectations are bash 5.2's for the same scripts.
const std::vector<ScriptCase>& child_shell_cases() {
  static const std::vector<ScriptCase> c = {
      // arguments: -c TEXT NAME ARGS, a script file, standard input
      {"bash -c 'echo $0 $1 $#' a b c", "a b 2\n"},
      {"sh -c 'echo \"$0|$@\"' _ 'x y' z", "_|x y z\n"},
      {"bash -c 'echo $0'", "bash\n"},
      {"printf 'echo $0 $1; exit 3\\n' > s.sh; bash s.sh x; echo $?", "s.sh x\n3\n"},
      {"echo 'echo in $1' | bash -s arg", "in arg\n"},
      {"echo 'read l; echo got $l' > r.sh; echo hi | bash r.sh", "got hi\n"},
      {"/bin/bash -c 'echo abs'; /usr/bin/sh -c 'echo abs2'", "abs\nabs2\n"},
      {"bash -c 'exit 7'; echo $?", "7\n"},
      {"bash -c 'exec echo replaced; echo no'", "replaced\n"},
      // what the child sees of its parent
      {"x=1; export y=2; bash -c 'echo [$x] [$y]'", "[] [2]\n"},
      {"FOO=bar bash -c 'echo $FOO'; echo \"[$FOO]\"", "bar\n[]\n"},
      {"a=(1 2); export a; bash -c 'echo \"[${a[*]}]\"'", "[]\n"},
      {"f() { echo fn $1; }; export -f f; bash -c 'f hi'", "fn hi\n"},
      {"f() { echo fn; }; bash -c f; echo $?", "127\n", 0, "bash: line 1: f: command not found\n"},
      {"f() { echo fn; }; export -f f; export -nf f; bash -c f 2>/dev/null; echo $?", "127\n"},
      {"export -f nosuch", "", 1, "bash: line 1: export: nosuch: not a function\n"},
      {"g() { local v=1; bash -c 'echo [$v]'; }; g", "[]\n"},
      {"mkdir d; cd d; bash -c pwd", "/home/user/d\n"},
      {"set -e; bash -c false || echo caught", "caught\n"},
      {"trap 'echo parent' EXIT; bash -c 'echo child'", "child\nparent\n"},
      // what the parent keeps
      {"bash -c 'x=5; cd /; f() { :; }; set -u'; echo \"[$x] $PWD\"; type f 2>/dev/null || echo no f; echo $-",
       "[] /home/user\nno f\nhBc\n"},
      {"bash -c 'echo out; echo err >&2' 2>/dev/null", "out\n"},
      {"bash -c 'echo made > made.txt'; cat made.txt", "made\n"},
      // options of the invocation
      {"bash -e -c 'false; echo no'; echo $?", "1\n"},
      {"bash -o pipefail -c 'false | true'; echo $?", "1\n"},
      {"bash -eu -o pipefail -c 'echo $-'", "ehuBc\n"},
      {"bash -O nullglob -c 'echo none*'", "\n"},
      {"bash -c 'trap \"echo bye\" EXIT; echo hi'", "hi\nbye\n"},
      {"bash -c 'local x=1'", "", 1, "bash: line 1: local: can only be used in a function\n"},
      {"bash -n -c 'echo not run'", ""},
      {"bash --version | head -1", "GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)\n"},
      // failures
      {"bash nope.sh; echo $?", "127\n", 0, "bash: nope.sh: No such file or directory\n"},
      {"mkdir d; bash d; echo $?", "126\n", 0, "d: d: Is a directory\n"},
      {"bash -c; echo $?", "2\n", 0, "bash: -c: option requires an argument\n"},
      {"bash -o nosuch -c :; echo $?", "2\n", 0, "bash: bash: nosuch: invalid option name\n"},
      {"bash -c 'if'; echo $?", "2\n", 0, "bash: -c: line 1: syntax error: unexpected end of file\n"},
      // commands that run other commands
      {"mkdir d; touch d/a d/b; find d -type f -exec sh -c 'echo got \"$1\"' _ {} \\;", "got d/a\ngot d/b\n"},
      {"mkdir d; touch d/a d/b; find d -type f -exec bash -c 'for f; do echo \"<$f>\"; done' _ {} +",
       "<d/a>\n<d/b>\n"},
      {"printf 'a\\nb\\n' | xargs -I{} sh -c 'echo \"[{}]\"'", "[a]\n[b]\n"},
      {"type bash; command -v sh", "bash is /usr/bin/bash\n/usr/bin/sh\n"},
  };
  return c;
}

class ChildShell : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ChildShell, RunsLikeANewBashProcess) {
  auto in = make(fixture({}));
  expect_script(*in, GetParam(), Stderr::Exact);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ChildShell, ::testing::ValuesIn(child_shell_cases()));

TEST(ChildShellLimits, TheRunsLimitsHoldInsideChildShells) {
  {
    ExecutionLimits l;
    l.max_commands = 200;
    auto in = make(fixture({}), l);
    auto r = run(*in, "bash -c 'i=0; while [ $i -lt 1000 ]; do i=$((i+1)); done'; echo never");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), "bash resource limit exceeded: maximum command count exceeded (200)");
  }
  {
    ExecutionLimits l;
    l.timeout = std::chrono::milliseconds(300);
    auto in = make(fixture({}), l);
    auto r = run(*in, "sh -c 'while :; do :; done'");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ErrorKind::Limit);
  }
  {
    // a script that runs itself, and functions calling child shells calling them again
    auto in = make(fixture({{"self.sh", "bash self.sh\n"}}));
    auto r = run(*in, "bash self.sh");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), "bash resource limit exceeded: maximum function call depth exceeded (100)");
    r = run(*in, "f() { bash -c f; }; export -f f; f");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), "bash resource limit exceeded: maximum function call depth exceeded (100)");
  }
}

TEST(ChildShellState, TheParentRunsOnUnchangedAfterAChildEndsWithALimitOrExit) {
  auto in = make(fixture({}));
  auto r = run(*in, "x=1; f() { echo f; }; bash -c 'exit 3'; echo $x; f");
  EXPECT_EQ(r.out, "1\nf\n");
  r = run(*in, "echo $x; f");  // state persists into the next run as usual
  EXPECT_EQ(r.out, "1\nf\n");
}

}  // namespace
}  // namespace kivo::shell::testing
