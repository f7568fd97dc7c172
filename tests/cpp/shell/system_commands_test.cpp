// The commands that answer about the system or run another command under a limit: which,
// timeout, uname, id, whoami, hostname, nproc, printenv, and `command`/`env` reaching programs
// by path. The system is the interpreter's own: user "user" (uid 1000), host "localhost",
// Linux on x86_64, its utilities in /usr/bin and /bin.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

const std::vector<ScriptCase>& system_command_cases() {
  static const std::vector<ScriptCase> c = {
      // which: programs along PATH, silently failing for the rest
      {"which ls grep", "/usr/bin/ls\n/usr/bin/grep\n"},
      {"which ls nosuch cd; echo $?", "/usr/bin/ls\n1\n"},
      {"which -a echo", "/usr/bin/echo\n/bin/echo\n"},
      {"PATH=/bin; which ls", "/bin/ls\n"},
      {"mkdir -p bin; printf 'echo hi\\n' > bin/tool; chmod +x bin/tool; PATH=$PWD/bin:$PATH; which tool; which ./bin/tool",
       "/home/user/bin/tool\n./bin/tool\n"},
      {"f() { :; }; which f; echo $?", "1\n"},
      {"which; echo $?", "1\n"},
      {"which -x ls; echo $?", "2\n", 0, "Illegal option -x\nUsage: /usr/bin/which [-a] args\n"},
      // timeout
      {"timeout 5 echo hi; echo $?", "hi\n0\n"},
      {"timeout 0.2 sleep 5; echo $?", "124\n"},
      {"timeout -s KILL 0.2 sleep 5; echo $?", "137\n"},
      {"timeout --preserve-status 0.2 sleep 5; echo $?", "143\n"},
      {"timeout -v 0.2 sleep 5; echo $?", "124\n", 0, "timeout: sending signal TERM to command \xE2\x80\x98sleep\xE2\x80\x99\n"},
      {"timeout 0.3 bash -c 'while :; do sleep 0.01; done'; echo $?", "124\n"},
      {"timeout 5 sh -c 'exit 3'; echo $?", "3\n"},
      {"timeout 0 echo no limit", "no limit\n"},
      {"timeout 1 nosuch; echo $?", "127\n", 0,
       "timeout: failed to run command \xE2\x80\x98nosuch\xE2\x80\x99: No such file or directory\n"},
      {"timeout 1 cd /; echo $?", "127\n", 0,
       "timeout: failed to run command \xE2\x80\x98" "cd\xE2\x80\x99: No such file or directory\n"},
      {"timeout x echo; echo $?", "125\n", 0,
       "timeout: invalid time interval \xE2\x80\x98x\xE2\x80\x99\nTry 'timeout --help' for more information.\n"},
      {"timeout 5; echo $?", "125\n", 0, "Try 'timeout --help' for more information.\n"},
      {"timeout 2 timeout 0.2 sleep 5; echo $?", "124\n"},
      {"timeout 0.2 timeout 5 sleep 5; echo $?", "124\n"},
      {"x=1; timeout 1 bash -c 'x=2'; echo $x", "1\n"},
      {"printf 'a\\nb\\n' | while read -r l; do timeout 1 echo \"$l\"; done", "a\nb\n"},
      // the system
      {"uname; uname -a; uname -sm", "Linux\nLinux localhost 6.1.0 #1 SMP PREEMPT_DYNAMIC x86_64 GNU/Linux\nLinux x86_64\n"},
      {"id; id -u; id -un; id -G", "uid=1000(user) gid=1000(user) groups=1000(user)\n1000\nuser\n1000\n"},
      {"id -n; echo $?", "1\n", 0, "id: cannot print only names or real IDs in default format\n"},
      {"whoami; hostname; [ \"$(hostname)\" = \"$HOSTNAME\" ] && echo same", "user\nlocalhost\nsame\n"},
      {"[ \"$(nproc)\" -ge 1 ] && echo ok; OMP_NUM_THREADS=3 nproc; nproc --ignore=100000", "ok\n3\n1\n"},
      {"export A=1; B=2; printenv A; printenv B; echo $?; A=3 printenv A", "1\n1\n3\n"},
      {"touch f; find f -printf '%u:%g %U %G\n'; stat -c '%U %u' f", "user:user 1000 1000\nuser 1000\n"},
      // programs named by path, also through `command` and `env`
      {"command /usr/bin/printf '%s\\n' x; env -i /bin/bash -c 'echo $0'", "x\n/bin/bash\n"},
      {"printf 'echo script $1\\n' > s.sh; chmod +x s.sh; command ./s.sh a", "script a\n"},
  };
  return c;
}

class SystemCommands : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SystemCommands, AnswerForTheInterpretersSystem) {
  auto in = make(fixture({}));
  expect_script(*in, GetParam(), Stderr::Exact);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SystemCommands, ::testing::ValuesIn(system_command_cases()));

TEST(TimeoutLimits, TheRunsOwnTimeoutStillEndsTheRunInsideATimeout) {
  ExecutionLimits l;
  l.timeout = std::chrono::milliseconds(300);
  auto in = make(fixture({}), l);
  auto r = run(*in, "timeout 60 sleep 5; echo never");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Limit);
  // the next run starts with its own deadline and no command timeouts left over
  r = run(*in, "timeout 0.1 sleep 1; echo $?");
  EXPECT_EQ(r.out, "124\n");
}

}  // namespace
}  // namespace kivo::shell::testing
