// Limits that hold: the memory a run may hold (strings, arrays, buffers, fields being built)
// ends the run with the limit error wherever it grows, never with a shortened result; values
// that come and go do not add up; long builtins and utilities stop at the run's deadline.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

ExecutionLimits small_memory(std::uint64_t bytes = 32u << 20) {
  ExecutionLimits l;
  l.max_memory_bytes = bytes;
  l.max_commands = 1'000'000;
  l.max_loop_iterations = 1'000'000;
  return l;
}

TEST(MemoryLimit, GrowthEndsTheRunWithTheLimitError) {
  const char* scripts[] = {
      "x=1; for ((;;)); do x=$x$x; done",
      "x=$(printf '%1048576s' ''); for ((;;)); do x+=$x; done",
      "x=$(printf '%1048576s' ''); a=(); for ((;;)); do a+=(\"$x\"); done",
      "x=$(printf '%1048576s' ''); declare -A m; for ((i = 0; ; i++)); do m[$i]=$x; done",
      "x=$(printf '%1048576s' ''); for ((i = 0; ; i++)); do a[i]=$x; done",
      "x=$(printf '%1048576s' ''); for ((;;)); do y=\"$y$x\"; done",
      // a string being built, never stored: one word of 80 MB
      "x=$(printf '%20000000s' ''); echo \"$x$x$x$x\" | wc -c",
      "x=$(printf '%20000000s' ''); set -- \"$x\" \"$x\"; echo \"$@$@\" >/dev/null",
      // buffers: a pipe, a command substitution, a process substitution, a redirected file
      "printf '%1048576s\\n' {1..100} | wc -l",
      "x=$(printf '%1048576s\\n' {1..100})",
      "mapfile -t a < <(printf '%1048576s\\n' {1..100})",
      "printf '%1048576s\\n' {1..100} > big",
      // a subshell's copy of the variables
      "x=$(printf '%12000000s' ''); y=$x; (true)",
      // fields printf builds, a utility's output
      "printf '%*d' 100000000 1 >/dev/null",
      "printf -v v '%*s' 100000000 ''",
      "echo x | nl -w 100000000 >/dev/null",
      "awk 'BEGIN { s = \"x\"; for (;;) s = s s }'",
      "awk 'BEGIN { printf \"%100000000d\", 1 }' >/dev/null",
  };
  for (const char* script : scripts) {
    auto in = make(fixture({}), small_memory());
    expect_limit(run(*in, script), "maximum memory exceeded (33554432 bytes)", script);
  }
}

TEST(MemoryLimit, ValuesThatComeAndGoDoNotAddUp) {
  // each round holds 4 MiB; thirty rounds would pass the 32 MiB limit if nothing were let go
  const ScriptCase cases[] = {
      {"for i in {1..30}; do x=$(printf '%4194304s' $i); done; echo ${#x}", "4194304\n"},
      {"f() { local y; y=$(printf '%4194304s' ''); }; for i in {1..30}; do f; done; echo ok", "ok\n"},
      {"for i in {1..30}; do a[i]=$(printf '%4194304s' ''); unset 'a[i]'; done; echo ${#a[@]}", "0\n"},
      {"for i in {1..30}; do printf '%4194304s' '' | wc -c >/dev/null; done; echo ok", "ok\n"},
      {"for i in {1..30}; do (x=$(printf '%4194304s' '')); done; echo ok", "ok\n"},
      {"for i in {1..30}; do printf '%4194304s' '' > f; done; wc -c < f", "4194304\n"},
      {"x=$(printf '%4194304s' ''); for i in {1..30}; do y=\"${x}$i\"; done; echo ${#y}", "4194306\n"},
  };
  for (const ScriptCase& c : cases) {
    auto in = make(fixture({}), small_memory());
    expect_script(*in, c);
  }
}

TEST(MemoryLimit, StateLeftByAnEarlierRunCounts) {
  auto in = make(fixture({}), small_memory());
  // (the substitution's text and its copy fit in 32 MiB; alone, a copy of it twice over does too)
  RunResult first = run(*in, "big=$(printf '%12000000s' '')");
  ASSERT_FALSE(first.error) << first.error->to_string();
  expect_limit(run(*in, "copy=$big$big"), "maximum memory exceeded (33554432 bytes)", "copy=$big$big");
  // the run that failed left its budget behind: the next one starts afresh
  RunResult after = run(*in, "unset big; x=$(printf '%12000000s' ''); echo ${#x}");
  ASSERT_FALSE(after.error) << after.error->to_string();
  EXPECT_EQ(after.out, "12000000\n");
}

// printf produces a field whole or fails: never a field cut to some size of its own.
TEST(Printf, HugeWidthsArePrintedWholeOrRefused) {
  expect_like_bash_with_stderr({
      {"printf '%*d' 3000000 1 | wc -c", "3000000\n"},
      {"printf '%-3000000s|' x | wc -c", "3000001\n"},
      {"printf '%.*d' 3000000 7 | wc -c", "3000000\n"},
      {"printf '%.30000f' 1 | wc -c", "30002\n"},
      {"printf '%010.2f|%-8.3e|%+08d|%#010x\\n' 3.14159 2.5 42 255", "0000003.14|2.500e+00|+0000042|0x000000ff\n"},
      {"printf 'a%99999999999999999999db\\n' 1; echo st=$?", "ab\nst=1\n", 0,
       "bash: line 1: printf: 99999999999999999999: Numerical result out of range\n"},
      {"printf '%.2147483648f|' 1; echo st=$?", "|st=1\n", 0,
       "bash: line 1: printf: 2147483648: Numerical result out of range\n"},
  });
  // a width that fits in an int but not in the run's memory (2 GiB of spaces)
  for (const char* script : {"printf '%*d' 2147483647 1 | wc -c", "printf '%*d|' 99999999999 7 | wc -c"}) {
    auto in = make();
    expect_limit(run(*in, script), "maximum memory exceeded (1073741824 bytes)", script);
  }
}

// A long-running utility or builtin looks at the deadline while it works, so the run ends
// with the timeout error rather than running on (or failing some other way first).
// `yes` never ends by itself. Into a pipe, a reader that stops gets what it asked for and ends
// yes; a reader that gathers the whole stream before it starts (a utility, a builtin) gets it
// cut where yes says it never ends, and ends the run with the limit error unless it stopped
// before the cut, never with a shortened result; into a file yes goes on until the file's buffer
// refuses (tests/cpp/shell/pipeline_test.cpp has the readers that stream).
TEST(EndlessOutput, IsWholeWhereReadAndALimitErrorWhereCut) {
  const std::vector<ScriptCase> whole = {
      {"yes | head -n 2", "y\ny\n"},
      {"yes ab | head -c 1000 | wc -c", "1000\n"},
      {"x=$(yes | head -c 5); echo \"$x\"", "y\ny\ny\n"},
      {"yes | sed 2q", "y\ny\n"},
      {"yes | { read a; read b; echo $a$b; }", "yy\n"},
      {"yes | true; echo ${PIPESTATUS[@]}", "141 0\n"},
  };
  for (const ScriptCase& c : whole) {
    auto in = make(fixture({}));
    expect_script(*in, c);
  }
  const std::string cut = "maximum buffered output exceeded (16777216 bytes)";
  for (const char* script :
       {"yes | tail -n 1", "yes | head -n -1", "yes | sort | head -n 1", "yes | tr y n | head -c 4",
        "yes | md5sum", "yes \"$(printf %4000s)\" | mapfile -t a; echo ${#a[@]}",
        "shopt -s lastpipe; yes \"$(printf %4000s)\" | mapfile -t a; echo ${#a[@]}"}) {
    auto in = make(fixture({}));
    expect_limit(run(*in, script), cut, script);
  }
  ExecutionLimits small;
  small.max_buffer_bytes = 1u << 20;
  for (const char* script : {"yes > f", "yes | cat > f"}) {
    auto in = make(fixture({}), small);
    expect_limit(run(*in, script), "maximum buffered output exceeded (1048576 bytes)", script);
  }
}

TEST(Timeout, LongUtilitiesAndBuiltinsStopAtTheDeadline) {
  const char* scripts[] = {
      "seq 1 100000000 | tail -1",
      "seq 3000000 > f; for ((;;)); do sort -r f > g; done",
      "seq 3000000 > f; for ((;;)); do mapfile -t a < f; done",
      "awk 'BEGIN { for (;;) n++ }'",
  };
  for (const char* script : scripts) {
    ExecutionLimits l;
    l.timeout = std::chrono::milliseconds(300);
    auto in = make(fixture({}), l);
    expect_limit(run(*in, script), "execution timeout exceeded (300ms)", script);
  }
}

}  // namespace
}  // namespace kivo::shell::testing
