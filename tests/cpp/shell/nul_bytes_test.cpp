// A variable never holds a NUL byte, as in bash, whose values are C strings: command
// substitution drops them with bash's warning, read drops them, and mapfile, $'...' and printf -v
// end a value at the first one.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

TEST(NulBytes, NeverReachAVariable) {
  expect_like_bash_with_stderr({
      {"touch LICENSE Makefile; readarray -d '' fs < <(printf '%s\\0' LICENSE Makefile); echo ${#fs[0]} ${#fs[@]}; "
       "[ -f \"${fs[0]}\" ] && echo isfile; x=$(printf 'a\\0b'); echo ${#x}; mapfile -d '' -t g < <(printf "
       "'p\\0q\\0'); echo ${#g[0]} ${#g[@]}; read -r -d '' y < <(printf 'r\\0s'); echo ${#y}; IFS= read -r z < "
       "<(printf 'a\\0b\\n'); echo ${#z}; w=$(printf 'a\\0b\\0c'); echo $w; v=\"$(printf '\\0')\"; echo ${#v}",
       "7 2\nisfile\n2\n1 2\n1\n2\nabc\n0\n", 0,
       "bash: line 1: warning: command substitution: ignored null byte in input\n"
       "bash: line 1: warning: command substitution: ignored null byte in input\n"
       "bash: line 1: warning: command substitution: ignored null byte in input\n"},
      {"x=$'a\\0b'; echo ${#x}; printf -v y 'a\\0b'; echo ${#y}; printf -v y2 '%s\\0%s' a b; echo ${#y2}; mapfile -t "
       "m < <(printf 'a\\0b\\nc\\n'); echo ${#m[0]}; read -r -N 3 q < <(printf 'a\\0bc'); echo ${#q} $q; echo "
       "$'q\\0w' | od -c | head -1; while IFS= read -r -d $'\\0' n; do echo \"[$n]\"; done < <(printf 'n1\\0n2\\0'); "
       "printf 'a\\0b' > nf; z=$(<nf); echo ${#z}",
       "1\n1\n1\n1\n3 abc\n0000000   q  \\n\n[n1]\n[n2]\n2\n", 0,
       "bash: line 1: warning: command substitution: ignored null byte in input\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
