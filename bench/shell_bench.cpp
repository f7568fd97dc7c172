// Interpreter-bound scripts timed in our interpreter and in /bin/bash, in the same run.
// Prints seconds per script for both and the ratio ours / bash (lower is better; target <= 1.0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/rt/runtime.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"

using namespace kivo::shell;
using Clock = std::chrono::steady_clock;

namespace {

// One timed case: the label printed in the table and the shell source given unchanged to both
// interpreters.
struct Script {
  const char* name;
  const char* text;
};

// Each script ends by echoing a value built from its work, so main can compare the two outputs as
// well as the times.
const Script kScripts[] = {
    {"arithmetic loop (100000 iterations)",
     "i=0; s=0\nwhile (( i < 100000 )); do\n  (( s += i * 2 % 7 ))\n  (( i++ ))\ndone\necho $s\n"},
    {"string building with ${...} operators",
     "s=\nfor (( i = 0; i < 20000; i++ )); do\n  x=\"item_$i.txt\"\n  s+=\"${x#item_}${x%.txt}${x/_/-}${#x}${x:0:2}\"\ndone\n"
     "echo ${#s}\n"},
    {"function-call loop (20000 calls)",
     "f() { local a=$1; r=$(( a + 1 )); }\nfor (( i = 0; i < 20000; i++ )); do\n  f $i\ndone\necho $r\n"},
    {"20000 array appends a+=(x)",
     "a=()\nfor (( i = 0; i < 20000; i++ )); do\n  a+=(x$i)\ndone\necho ${#a[@]} ${a[19999]}\n"},
    {"${x//foo/bar} on a 1 MiB string",
     "x=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
     "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do x=$x$x; done\nx=${x:0:1048576}\n"
     "for (( i = 1; i <= 16; i++ )); do x=${x:0:i*60000}foo${x:i*60000}; done\n"
     "y=${x//foo/bar}\necho ${#x} ${#y} ${y:60000:3}\n"},
    {"${x//[^a-z]/} on a 40 KB string",
     "x='Hello, World! 123 foo_bar-baz.'\nfor i in 1 2 3 4 5 6 7 8 9 10 11; do x=$x$x; done\nx=${x:0:40000}\n"
     "y=${x//[^a-z]/}\necho ${#x} ${#y}\n"},
    // pipelines: their stages run together (bash: one process per stage)
    {"2000 pipelines of three stages",
     "for (( i = 0; i < 2000; i++ )); do\n  x=$(echo $i | cat | cat)\ndone\necho $x\n"},
    {"200 MB through yes | head -c | wc -c", "yes abcdefghij | head -c 200000000 | wc -c\n"},
    {"while read over a 100000-line pipe",
     "seq 100000 | { s=0; while read -r l; do s=$(( s + l )); done; echo $s; }\n"},
};

// Best wall time in seconds over three runs, with out holding the last run's stdout; on the first
// failed run it returns -1 and puts the error text in out instead.
double time_ours(const std::string& text, std::string& out) {
  ExecutionLimits limits;
  // Command and loop caps are lifted so long loops such as the 100000 iterations run to the end;
  // only the five-minute timeout still applies.
  limits.max_commands = UINT64_MAX;
  limits.max_loop_iterations = UINT64_MAX;
  limits.timeout = std::chrono::minutes(5);
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    // A fresh interpreter over an empty in-memory filesystem each time, so no run sees variables
    // or files left by an earlier one; building it falls outside the timed span.
    auto in = InterpreterBuilder().fs(std::make_shared<MemoryFs>()).limits(limits).build();
    auto t0 = Clock::now();
    auto r = kivo::platform::rt::block_on(in->exec(text));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      out = "error: " + r.error().to_string();
      return -1;
    }
    out = r->stdout_text;
    best = std::min(best, s);
  }
  return best;
}

// Best wall time of three bash runs of the script written to a fixed temporary file; a non-zero
// exit status gives -1.
double time_bash(const std::string& text, std::string& out) {
  const char* path = "/tmp/kivo_shell_bench.sh";
  const char* outp = "/tmp/kivo_shell_bench.out";
  std::ofstream(path) << text;
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = Clock::now();
    // std::system starts a shell that starts bash, so each time includes process start-up as well
    // as the script.
    int rc = std::system((std::string("/bin/bash ") + path + " > " + outp).c_str());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) return -1;
    best = std::min(best, s);
  }
  std::ifstream in(outp);
  // The output is read once, after the last run, which overwrote it each time.
  out.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(path);
  std::remove(outp);
  return best;
}

}  // namespace

int main() {
  std::printf("%-42s %10s %10s %8s\n", "script", "ours (s)", "bash (s)", "ratio");
  for (const Script& s : kScripts) {
    std::string ours_out, bash_out;
    double ours = time_ours(s.text, ours_out);
    double bash = time_bash(s.text, bash_out);
    // A failure of ours shows its error text; a bash failure has no text, so only a fixed message
    // is printed, and no ratio.
    if (ours < 0 || bash < 0) {
      std::printf("%-42s failed: %s\n", s.name, ours < 0 ? ours_out.c_str() : "bash failed");
      continue;
    }
    std::printf("%-42s %10.4f %10.4f %8.2f%s\n", s.name, ours, bash, ours / bash,
                ours_out == bash_out ? "" : "  (outputs differ!)");
  }
  kivo::platform::rt::Runtime::global().shutdown();
  return 0;
}
