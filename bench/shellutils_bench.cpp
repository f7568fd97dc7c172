// grep, sort, wc and md5sum of the interpreter over a 50 MB text file held in the in-memory
// filesystem, against the GNU tools on the same bytes from a page-cached file, in one run.
// Prints each figure (best of several runs) and the ratio ours / GNU (lower is better).
// Arguments: [MB [runs [label prefix]]], e.g. `shellutils_bench 50 3 wc`.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell/memory_fs.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/utility.hpp"

namespace {

// A step of the fixture's set-up: it cannot fail on a fresh MemoryFs, and if it did no case after
// it would mean anything.
void must(const kivo::shell::Result<void>& made) {
  if (made) return;
  std::cerr << "setting up the cases' filesystem failed: " << made.error().to_string() << "\n";
  std::exit(2);
}

using namespace kivo::shell;

class CountingSink : public OutputSink {
 public:
  bool write(std::string_view bytes) override {
    data.append(bytes);
    return true;
  }
  std::string data;
};

std::string make_text(size_t bytes) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                 "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                 "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform",
                                 "victor", "whiskey", "xray", "yankee", "zulu", "error", "warning"};
  std::mt19937 rng(42);
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    int words = 4 + static_cast<int>(rng() % 8);
    out += std::to_string(rng() % 100000);
    for (int w = 0; w < words; ++w) {
      out += ' ';
      unsigned pick = rng() % 1000;
      // "needle" appears in about one line in a hundred and fifty.
      out += pick == 0 ? "needle" : kWords[pick % 28];
    }
    out += '\n';
  }
  return out;
}

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

struct Ours {
  std::shared_ptr<MemoryFs> fs = std::make_shared<MemoryFs>();
  UtilityRegistry registry;
  Ours() { commands::install_all(registry); }

  size_t run(std::vector<std::string> argv) {
    CountingSink out, err;
    asio::io_context io;
    const Utility* u = registry.find(argv[0]);
    CommandContext ctx{argv, "", out, err, *fs, "/"};
    ctx.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    ctx.environment = [] { return std::vector<std::pair<std::string, std::string>>{}; };
    ctx.should_stop = [] { return false; };
    ctx.run = [](std::vector<std::string>, std::string_view, OutputSink&, OutputSink&) -> asio::awaitable<int> {
      co_return 127;
    };
    int status = -1;
    asio::co_spawn(io, (*u)(ctx), [&](std::exception_ptr, int s) { status = s; });
    io.run();
    if (status > 1) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), err.data.c_str());
    return out.data.size();
  }
};

void gnu(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) std::fprintf(stderr, "could not run %s\n", cmd.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";  // run only the cases whose label starts so
  std::string text = make_text(mb << 20);
  char tmpl[] = "/tmp/kivo_shellutils_bench_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  std::string path = tmpl;
  std::string out_path = path + ".out";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  gnu("cat " + path + " > /dev/null");  // into the page cache

  Ours ours;
  must(ours.fs->put_file("/bench.txt", text));

  struct Case {
    const char* label;
    std::vector<std::string> ours;
    std::string gnu;
  };
  std::vector<Case> cases = {
      {"grep literal", {"grep", "needle", "/bench.txt"}, "grep needle " + path},
      {"grep -c literal", {"grep", "-c", "needle", "/bench.txt"}, "grep -c needle " + path},
      {"grep -v literal", {"grep", "-v", "e", "/bench.txt"}, "grep -v e " + path},
      {"grep -E regex", {"grep", "-E", "ne+dle [a-z]+o", "/bench.txt"}, "grep -E 'ne+dle [a-z]+o' " + path},
      {"grep -E no literal", {"grep", "-cE", "^[0-9]+ [a-c][a-z]* [x-z]", "/bench.txt"},
       "grep -cE '^[0-9]+ [a-c][a-z]* [x-z]' " + path},
      {"grep -i literal", {"grep", "-i", "NEEDLE", "/bench.txt"}, "grep -i NEEDLE " + path},
      {"sort", {"sort", "/bench.txt"}, "sort " + path},
      {"sort -n", {"sort", "-n", "/bench.txt"}, "sort -n " + path},
      {"wc", {"wc", "/bench.txt"}, "wc " + path},
      {"wc -l", {"wc", "-l", "/bench.txt"}, "wc -l " + path},
      {"md5sum", {"md5sum", "/bench.txt"}, "md5sum " + path},
  };
  std::printf("input: %zu MB, %d runs each, best time\n", text.size() >> 20, runs);
  std::printf("%-18s %10s %10s %8s\n", "case", "ours s", "GNU s", "ratio");
  for (const auto& c : cases) {
    if (!only.empty() && std::string(c.label).rfind(only, 0) != 0) continue;
    double t_ours = best_of(runs, [&] { ours.run(c.ours); });
    double t_gnu = best_of(runs, [&] { gnu(c.gnu + " > " + out_path); });
    std::printf("%-18s %10.3f %10.3f %8.2f\n", c.label, t_ours, t_gnu, t_ours / t_gnu);
    std::fflush(stdout);
  }
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return 0;
}
