// How closely a run keeps its limits: scripts that would run or grow without end, each run with
// an execution timeout, with the interpreter's other limits at their defaults (among them the
// 1 GiB memory limit). Prints, per script, how the run ended, its wall time, the time past the
// timeout (the target: at most 10 % of it, or 100 ms) and the growth of the process's peak
// resident memory during the run.
//
// usage: shell_limits_bench [--only TEXT]
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/rt/runtime.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"

using namespace kivo::shell;
using Clock = std::chrono::steady_clock;

namespace {

// A step of the fixture's set-up: it cannot fail on a fresh MemoryFs, and if it did no case after
// it would mean anything.
void must(const kivo::shell::Result<void>& made) {
  if (made) return;
  std::cerr << "setting up the cases' filesystem failed: " << made.error().to_string() << "\n";
  std::exit(2);
}

struct Script {
  const char* name;
  const char* text;
  int timeout_ms;
};

const Script kScripts[] = {
    {"seq 1 100000000 | tail -1", "seq 1 100000000 | tail -1", 2000},
    {"x=$x$x doubling", "x=1; for ((;;)); do x=$x$x; done", 10000},
    {"x=$x$x doubling (2 s)", "x=1; for ((;;)); do x=$x$x; done", 2000},
    {"a+=(\"$x\") with a 1 MiB x", "x=$(printf '%1048576s' ''); a=(); for ((;;)); do a+=(\"$x\"); done", 5000},
    {"nl -w 2000000000", "echo x | nl -w 2000000000 | wc -c", 5000},
    {"printf '%*d' 2147483647 1", "printf '%*d' 2147483647 1 | wc -c", 5000},
    {"sed doubling its pattern space", "echo x | sed ':a;s/x*/&&/;ba'", 2000},
    {"awk doubling a string", "awk 'BEGIN { s = \"x\"; for (;;) s = s s }'", 2000},
    {"awk endless loop", "awk 'BEGIN { for (;;) n++ }'", 2000},
    {"${x// /  } doubling", "x=' '; for ((;;)); do x=${x// /  }; done", 2000},
    {"yes | wc -l", "yes | wc -l", 2000},
    {"sort of 20 MB, 20 times", "seq 2000000 > f; for i in $(seq 20); do sort -r f > g; done", 2000},
    {"grep over a growing file", "seq 100000 > f; for ((;;)); do cat f f > g; mv g f; grep -c 5 f; done", 2000},
    {"while read over 1 M lines", "seq 1000000 | while read -r l; do :; done", 2000},
    {"busy arithmetic loop", "for ((i = 0; ; i++)); do :; done", 2000},
};

long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 2 && std::string(argv[1]) == "--only" ? argv[2] : "";
  std::printf("%-34s %-60s %9s %9s %8s %10s\n", "script", "end", "timeout", "wall", "over", "peak RSS+");
  for (const Script& s : kScripts) {
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
    ExecutionLimits limits;
    limits.timeout = std::chrono::milliseconds(s.timeout_ms);
    limits.max_commands = UINT64_MAX;  // the timeout or the memory limit is what ends these
    limits.max_loop_iterations = UINT64_MAX;
    auto fs = std::make_shared<MemoryFs>();
    must(fs->put_dir("/home/user"));
    auto in = InterpreterBuilder().fs(fs).limits(limits).build();
    reset_peak_rss();
    const long rss0 = peak_rss_kb();
    auto t0 = Clock::now();
    auto r = kivo::platform::rt::block_on(in->exec(s.text));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss1 = peak_rss_kb();
    std::string end = r ? "exit " + std::to_string(r->exit_code) : r.error().to_string();
    if (end.size() > 60) end = end.substr(0, 57) + "...";
    const double over = wall - s.timeout_ms / 1000.0;
    std::printf("%-34s %-60s %8.1fs %8.2fs %+7.0fms %8.0f MiB\n", s.name, end.c_str(), s.timeout_ms / 1000.0, wall,
                over * 1000, (rss1 - rss0) / 1024.0);
    std::fflush(stdout);
  }
  kivo::platform::rt::Runtime::global().shutdown();
  return 0;
}
