// The memory limit holds before memory is taken: whatever a script asks to build from an
// argument (a printf width or precision, a seq format, a head -c count, a fold width, an awk
// repetition ...), the process never holds much more than the limit. Each script runs in a
// forked child whose peak resident memory (VmHWM, reset through /proc/self/clear_refs) is
// compared with the limit; a limit error is an accepted end, a bigger peak is not.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kivo::shell::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' allocators keep freed memory resident
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint64_t kLimit = 64u << 20;
// What a run takes besides what the budget counts: parsing, frames, small strings, the
// interpreter's captured output.
constexpr std::uint64_t kMargin = 16u << 20;

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

struct Peak {
  std::uint64_t growth = 0;  // bytes of resident memory the run added at its peak
  std::string end;           // "exit N" or the error's text
};

// Runs `script` in a forked child (on an io_context of its own: the runtime's threads do not
// survive the fork) and reports how far its resident memory grew.
Peak measure(const std::string& script) {
  int fds[2];
  if (pipe(fds) != 0) return {0, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ExecutionLimits limits;
    limits.max_memory_bytes = kLimit;
    auto in = make(fixture({{"f", "line one\nline two\n"}}), limits);
    std::string end;
    // The allocator's own retention is not the program's: the tests before this one raised
    // glibc's dynamic mmap threshold, past which freed blocks of many MiB stay resident in the
    // heap. A fixed threshold gives every large block back when it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    {
      asio::io_context ioc;
      asio::co_spawn(ioc, in->exec(script), [&](std::exception_ptr e, Result<RunOutput> r) {
        end = e ? "exception" : r ? "exit " + std::to_string(r->exit_code) : r.error().to_string();
      });
      ioc.run();
    }
    const std::uint64_t peak = status_kib("VmHWM");
    std::string msg = std::to_string(peak > before ? (peak - before) * 1024 : 0) + " " + end;
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Peak p;
  const auto sp = msg.find(' ');
  if (sp == std::string::npos) return {0, "child died: " + std::to_string(wstatus)};
  p.growth = std::stoull(msg.substr(0, sp));
  p.end = msg.substr(sp + 1);
  return p;
}

TEST(MemoryPeak, FieldsBuiltFromArgumentsStayWithinTheLimit) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not the program's under a sanitizer";
  // Each asks for 50 MB (within the 64 MiB limit, but not twice over) or for far more.
  const char* scripts[] = {
      "printf -v s '%.50000000f' 1",
      "printf '%.50000000f' 1 | wc -c",
      "printf '%.999999999f' 1 | wc -c",
      "printf -v s '%.999999999f' 1",
      "printf '%50000000s' x | wc -c",
      "printf '%.50000000d' 1 | wc -c",
      "s=$(printf '%50000000s' x)",
      "printf '%s' \"$(printf '%50000000s' x)\" | wc -c",
      "seq -f '%.50000000f' 1 1 | wc -c",
      "seq -f '%.999999999f' 1 1 | wc -c",
      "seq -w 1 50000000 | tail -1",
      "seq -s \"$(printf '%2000000s')\" 1 100 | wc -c",
      "head -c 50000000 /dev/zero | wc -c",
      "head -c 999999999 /dev/zero | wc -c",
      "yes \"$(printf '%20000000s')\" | head -n 3 | wc -c",
      "yes \"$(printf '%2000000s')\" | head -n 100 | wc -c",
      "awk 'BEGIN { printf \"%50000000d\", 1 }' | wc -c",
      "awk 'BEGIN { s = sprintf(\"%50000000s\", \"x\"); print length(s) }'",
      "awk 'BEGIN { s = sprintf(\"%999999999s\", \"x\"); print length(s) }'",
      "awk 'BEGIN { for (i = 0; i < 100; i++) a[i] = sprintf(\"%1000000s\", i); print length(a[1]) }'",
      "awk 'BEGIN { s = \"xxxxxxxxxx\"; while (length(s) < 50000000) s = s s; print length(s) }'",
      "echo x | fold -w 999999999",
      "echo x | fmt -w 999999999",
      "echo x | nl -w 50000000 | wc -c",
      "printf 'a\\tb\\n' | expand -t 50000000 | wc -c",
      "echo x | tr x '[y*50000000]'",
      "shuf -i 1-50000000 -n 1 >/dev/null",
      "truncate -s 999999999 g; echo $?",
      "date +%50000000d | wc -c",
      "x=$(printf '%20000000s'); y=$x$x$x",
      "echo {1..20000000} | wc -c",
  };
  for (const std::string script : scripts) {
    Peak p = measure(script);
    EXPECT_LE(p.growth, kLimit + kMargin) << script << " (" << p.end << ") grew by " << (p.growth >> 20) << " MiB";
    std::printf("%-90s %6llu MiB  %s\n", script.c_str(), static_cast<unsigned long long>(p.growth >> 20), p.end.c_str());
  }
}

}  // namespace
}  // namespace kivo::shell::testing
