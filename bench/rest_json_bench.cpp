// Reading a listing page of 1,000 repositories: our typed JSON reader (exact error texts,
// duplicate-key checks) against a baseline of nlohmann-json's DOM parse of the same bytes in the
// same run, which builds a tree but checks nothing of the model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ratio_reporter.hpp"
#include "client/rest/models.hpp"

namespace {

const std::string& page() {
  static const std::string text = [] {
    std::string repos;
    for (int i = 0; i < 1000; ++i) {
      if (i) repos += ",";
      repos += R"({"id":"repo-)" + std::to_string(i) + R"(","org":"acme","name":"project )" + std::to_string(i) +
               R"(","default_bookmark":"main","head_change_id":"zyxwvutsrqponmlkzyxwvutsrqponmlk",)"
               R"("created_at":"2024-01-02T03:04:05Z","tags":{"team":"web","tier":"gold"}})";
    }
    return R"({"next_cursor":"c1000-abcdef01","has_more":true,"repos":[)" + repos + "]}";
  }();
  return text;
}

void BM_NlohmannDomParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(page()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_NlohmannDomParse);

void BM_ListingReader(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kivo::client::rest::parse_list_repos_200(page());
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ListingReader);

void BM_ErrorEntity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kivo::client::rest::parse_error_entity(page()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ErrorEntity);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("page of %zu bytes\n", page().size());
  kivo::bench::print_baseline_ratios(reporter, 1000.0, "us", 24, 2);
  benchmark::Shutdown();
}
