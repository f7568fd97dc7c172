// $BASH_COMMAND names the command running or about to run, in bash's printed form; a trap's own
// commands leave it as the command that set the trap off.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

TEST(BashCommand, NamesTheCommandAsBashPrintsIt) {
  expect_like_bash({
      {"trap 'echo \"[$BASH_COMMAND]\"' ERR; false; x=1; ls /nonexist 2>/dev/null; f() { return 3; }; f a b; echo "
       "\"cmd: $BASH_COMMAND\"; y=$(echo \"$BASH_COMMAND\"); echo \"$y\"; trap 'echo \"exit: $BASH_COMMAND\"' EXIT; "
       "(exit 4) ; true && false; echo \"a   b\"  \"$BASH_COMMAND\"; [[ 1 == 2 ]]; (( 0 )); false | true; ! true",
       "[false]\n[ls /nonexist 2> /dev/null]\n[return 3]\ncmd: echo \"cmd: $BASH_COMMAND\"\necho "
       "\"$BASH_COMMAND\"\n[( exit 4 )]\n[false]\na   b echo \"a   b\" \"$BASH_COMMAND\"\n[[[ 1 == 2 ]]]\n[(( 0 "
       "))]\nexit: true\n",
       1},
      // a pipeline's last stage, a function's failing command, a subshell on one line
      {"trap 'echo \"ERR[$BASH_COMMAND]\"' ERR\nx=$(false)\necho a | grep -q b\ng() {\n  local v=1\n  false\n}\ng\n"
       "a=(1 2); false \"${a[@]}\" >/dev/null\n(\n  echo in\n  false\n)\necho \"last: $BASH_COMMAND\"",
       "ERR[x=$(false)]\nERR[grep -q b]\nERR[false]\nERR[false \"${a[@]}\" > /dev/null]\nin\nERR[( echo in; false "
       ")]\nlast: echo \"last: $BASH_COMMAND\"\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
