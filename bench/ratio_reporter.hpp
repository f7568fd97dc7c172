// Shared reporting for the Google Benchmark programs: a console reporter that also keeps each
// run's time and counters, so a program can print ratios against a baseline measured in the
// same run. Header-only; used from each benchmark's main().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kivo::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double time = 0;  // adjusted real time per iteration, in the benchmark's own unit
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      Result r{run.GetAdjustedRealTime(), {}};
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      results_.emplace_back(run.benchmark_name(), std::move(r));
    }
  }

  const std::vector<std::pair<std::string, Result>>& results() const { return results_; }

  // The last result of the benchmark with this full name, or null.
  const Result* find(const std::string& name) const {
    for (auto it = results_.rbegin(); it != results_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  // The named counter of a benchmark, or 0 when either is missing.
  double counter(const std::string& name, const std::string& counter_name) const {
    const Result* r = find(name);
    if (!r) return 0;
    auto it = r->counters.find(counter_name);
    return it == r->counters.end() ? 0 : it->second;
  }

 private:
  std::vector<std::pair<std::string, Result>> results_;
};

// Prints every run's time, divided by `divisor` and labelled `unit`, as a multiple of the first
// run's time (the baseline).
inline void print_baseline_ratios(const CollectingReporter& reporter, double divisor, const char* unit,
                                  int name_width, int ratio_digits) {
  const auto& results = reporter.results();
  if (results.empty()) return;
  const double base = results.front().second.time;
  for (const auto& [name, r] : results)
    std::printf("%-*s %10.1f %s  x%.*f of baseline\n", name_width, name.c_str(), r.time / divisor, unit,
                ratio_digits, r.time / base);
}

}  // namespace kivo::bench
