// Cost of an ignore decision: IgnoreTracker::is_ignored under the built-in global rules, alone
// and with per-directory matchers on the path's ancestors, against a baseline of one hash-set
// look-up of the same path text (the least any per-path decision costs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "ratio_reporter.hpp"
#include "core/kivo_data/ignore_rules.hpp"
#include "core/kivo_data/ignore_tracker.hpp"

namespace {

// The ten paths every benchmark cycles through, built once on first use; depths run from
// "README.md", with no ancestor directory, to "tests/fixtures/x/y/z.json", with four.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = {
      "src/main.rs",          "src/core/kivo_data/mod.rs", "docs/guide/intro.md", "a/b/.DS_Store",
      "notes.txt.swp",        ".idea/workspace.xml",       "web/static/app.js",   "tests/fixtures/x/y/z.json",
      "build/output/lib.so", "README.md",
  };
  return p;
}

// Every path is in the set, so each find hits; the index wraps by modulo, so iteration 10 looks up
// paths()[0] again.
void BM_HashSetBaseline(benchmark::State& state) {
  std::unordered_set<std::string> set(paths().begin(), paths().end());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(paths()[i++ % paths().size()]));
  }
}
BENCHMARK(BM_HashSetBaseline);

void BM_IsIgnoredGlobalOnly(benchmark::State& state) {
  // The tracker is built before the loop, so only is_ignored is timed.
  kivo::core::IgnoreTracker tracker(kivo::core::compile_global_ignore(kivo::core::DEFAULT_KIVOIGNORE));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.is_ignored(paths()[i++ % paths().size()], false));
  }
}
BENCHMARK(BM_IsIgnoredGlobalOnly);

void BM_IsIgnoredWithDirectoryRules(benchmark::State& state) {
  kivo::core::IgnoreTracker tracker(kivo::core::compile_global_ignore(kivo::core::DEFAULT_KIVOIGNORE));
  // Matchers sit on the root, "src", "src/core" and "web": "src/core/kivo_data/mod.rs" passes
  // three of them, "README.md" only the root's.
  tracker.load_dir("", "target/\n*.o\n/build\nnode_modules/\n*.pyc\n__pycache__/\n.env\n");
  tracker.load_dir("src", "*.generated.rs\n!keep.generated.rs\n");
  tracker.load_dir("src/core", "*.tmp\n");
  tracker.load_dir("web", "dist/\n*.map\n");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.is_ignored(paths()[i++ % paths().size()], false));
  }
}
BENCHMARK(BM_IsIgnoredWithDirectoryRules);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo::bench::CollectingReporter reporter;
  // The collecting reporter keeps every result, so the ratios can be printed once all benchmarks
  // have run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kivo::bench::print_baseline_ratios(reporter, 1.0, "ns", 40, 1);
  benchmark::Shutdown();
}
