// Conflict-text rendering of a 10,000-line file with 100 conflicting regions, against GNU
// `diff3 -m` on the same two sides and base (run as a process writing to /dev/null, as a user
// would run it), and with three sides over two bases (which diff3 cannot take). Each side also
// changes lines of its own, so the merge resolves regions as well as writing blocks.
// Prints lines per second and the ratio ours / diff3 (lower is better; target <= 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/merge/conflict_text.hpp"
#include "ratio_reporter.hpp"

extern char** environ;

namespace {

constexpr std::size_t kLines = 10'000;
constexpr std::size_t kConflicts = 100;
constexpr const char* kDiff3 = "/usr/bin/diff3";

struct Inputs {
  std::string base;
  std::vector<std::string> sides;  // three sides; the two-sided runs use the first two
  std::vector<std::string> paths;  // side 1, base, side 2 on disk, for diff3
};

std::string code_line(std::mt19937& rng, std::size_t n) {
  static const char* kWords[] = {"value", "result", "count", "index", "buffer", "offset", "limit", "total"};
  return "    " + std::string(kWords[rng() % 8]) + "_" + std::to_string(n) + " = compute(" +
         std::to_string(rng() % 100000) + ", " + kWords[rng() % 8] + ");\n";
}

// Every block of 100 lines: lines 10-11 changed differently by every side (a conflict), line
// 40 + 10 k changed by side k alone, and a line inserted after line 80 by the last side.
Inputs make_inputs() {
  std::mt19937 rng(7);
  std::vector<std::string> base;
  for (std::size_t i = 0; i < kLines; ++i) base.push_back(code_line(rng, i));
  Inputs in;
  for (std::size_t side = 0; side < 3; ++side) {
    std::string text;
    for (std::size_t i = 0; i < kLines; ++i) {
      const std::size_t at = i % (kLines / kConflicts);
      const std::string tag = " side " + std::to_string(side + 1);
      if (at == 10 || at == 11) text += "    changed(" + std::to_string(i) + ");" + tag + "\n";
      else if (at == 40 + 10 * side) text += "    own(" + std::to_string(i) + ");" + tag + "\n";
      else text += base[i];
      if (at == 80 && side == 2) text += "    inserted(" + std::to_string(i) + ");\n";
    }
    in.sides.push_back(std::move(text));
  }
  for (const auto& l : base) in.base += l;
  return in;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs made = make_inputs();
    const std::string* files[] = {&made.sides[0], &made.base, &made.sides[1]};
    for (const auto* content : files) {
      char tmpl[] = "/tmp/kivo_merge_bench_XXXXXX";
      const int fd = mkstemp(tmpl);
      if (fd < 0) std::abort();
      close(fd);
      std::ofstream(tmpl, std::ios::binary) << *content;
      made.paths.emplace_back(tmpl);
    }
    return made;
  }();
  return in;
}

std::size_t count_openings(std::string_view text, std::string_view opening) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(opening); pos != std::string_view::npos; pos = text.find(opening, pos + 1))
    if (pos == 0 || text[pos - 1] == '\n') ++n;
  return n;
}

// Runs `diff3 -m side1 base side2` with its output to `out_path`; its exit status.
int run_diff3(const char* out_path) {
  const auto& in = inputs();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"diff3", "-m", in.paths[0], in.paths[1], in.paths[2]};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, kDiff3, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Diff3Merge(benchmark::State& state) {
  for (auto _ : state) {
    // Exit status 1: the merge has conflicts, as it should.
    if (run_diff3("/dev/null") != 1) {
      state.SkipWithError("diff3 -m did not run");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_Diff3Merge)->Unit(benchmark::kMillisecond)->UseRealTime();

void render(benchmark::State& state, std::size_t sides) {
  const auto& in = inputs();
  std::vector<std::string_view> adds(in.sides.begin(), in.sides.begin() + static_cast<std::ptrdiff_t>(sides));
  std::vector<std::string_view> removes(sides - 1, in.base);
  for (auto _ : state) {
    auto text = kivo::platform::merge::render_conflict(adds, removes);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}

void BM_RenderTwoSides(benchmark::State& state) { render(state, 2); }
BENCHMARK(BM_RenderTwoSides)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderThreeSides(benchmark::State& state) { render(state, 3); }
BENCHMARK(BM_RenderThreeSides)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both merges see the same 100 conflicts: counted once, outside the timed runs.
void check_inputs() {
  const auto& in = inputs();
  const std::string out_path = in.paths[0] + ".out";
  run_diff3(out_path.c_str());
  std::ifstream f(out_path, std::ios::binary);
  const std::string diff3_text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(out_path.c_str());
  std::vector<std::string_view> adds = {in.sides[0], in.sides[1]}, removes = {in.base};
  auto ours = kivo::platform::merge::render_conflict(adds, removes);
  std::printf("conflicts: diff3 -m %zu, ours %zu (two sides); %zu lines per file\n",
              count_openings(diff3_text, "<<<<<<<"), count_openings(ours->view(), "<<<<<<< conflict"),
              kLines);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  check_inputs();
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n== lines per second, and time against diff3 -m (same run)\n");
  const auto* diff3 = reporter.find("BM_Diff3Merge/real_time");
  const char* names[] = {"BM_Diff3Merge/real_time", "BM_RenderTwoSides/real_time",
                         "BM_RenderThreeSides/real_time"};
  for (const char* name : names) {
    const auto* r = reporter.find(name);
    if (!r) continue;
    std::printf("%-32s %12.0f lines/s", name, reporter.counter(name, "items_per_second"));
    if (diff3 && diff3->time > 0) std::printf("   x%.2f of diff3 -m", r->time / diff3->time);
    std::printf("\n");
  }
  std::printf("(target: two sides at most x2.00 of diff3 -m)\n");
  for (const auto& p : inputs().paths) std::remove(p.c_str());
  benchmark::Shutdown();
}
