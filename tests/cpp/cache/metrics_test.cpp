// The data layer's metrics store: shared gauges by key, discarded counters and histograms.
#include "core/kivo_data/cache/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace kivo::core {
namespace {

using Labels = std::array<std::string_view, 1>;

TEST(CacheMetrics, GaugesOfOneKeyShareOneValueAndLabelsKeepThemApart) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  const std::array<std::string_view, 1> names{"name"};
  auto family = registry.register_gauge_vec("usage", "ignored", names);
  auto trees_a = family->gauge(Labels{"trees"});
  auto trees_b = family->gauge(Labels{"trees"});
  auto blobs = family->gauge(Labels{"blobs"});
  trees_a->increase(5);
  trees_b->increase(2);
  blobs->absolute(9);
  EXPECT_EQ(store->value("usage", Labels{"trees"}), 7u);
  EXPECT_EQ(store->value("usage", Labels{"blobs"}), 9u);
  EXPECT_EQ(store->size(), 2u);
}

// Decreasing a fresh gauge below zero wraps around to UINT64_MAX instead of stopping at zero, and
// a later absolute() overwrites that wrapped value outright.
TEST(CacheMetrics, DecreaseBelowZeroWrapsAndAbsoluteRestores) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryGaugeVec family("g", store);
  auto g = family.gauge(Labels{"x"});
  g->decrease(1);
  EXPECT_EQ(store->value("g", Labels{"x"}), UINT64_MAX);
  g->absolute(3);
  EXPECT_EQ(store->value("g", Labels{"x"}), 3u);
}

// Only gauges ever reach the store, so counter increments and histogram records leave its size at
// zero; the empty label-name lists show that no names are needed to get a child.
TEST(CacheMetrics, CountersAndHistogramsAreNoops) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  auto counters = registry.register_counter_vec("hits", "", {});
  counters->counter(Labels{"trees"})->increase(10);
  auto hist = registry.register_histogram_vec_with_buckets("lat", "", {}, {0.1, 1.0});
  hist->histogram(Labels{"trees"})->record(0.5);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(debug_string(Noop{}), "Noop");
}

// A gauge that was created but never changed still shows in the debug form with value 0, and its
// labels print in the order they were given.
TEST(CacheMetrics, DebugFormShowsEveryGaugeEvenUntouched) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  auto family = registry.register_gauge_vec("usage", "", {});
  const std::array<std::string_view, 2> two{"trees", "clean"};
  auto g = family->gauge(two);
  EXPECT_EQ(debug_string(registry),
            "InMemoryRegistry { store: CacheMetricsStore { gauges: {GaugeKey { name: \"usage\", labels: "
            "[\"trees\", \"clean\"] }: InMemoryGauge(0)} } }");
}

// Eight threads ask for the same key at the same moment. They must end up sharing one stored
// entry, so all 8 × 1000 increments land on it and none are lost in a second copy.
TEST(CacheMetrics, ConcurrentFirstUseCreatesOneValue) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryGaugeVec family("g", store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      auto g = family.gauge(Labels{"k"});
      for (int i = 0; i < 1000; ++i) g->increase(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->value("g", Labels{"k"}), 8000u);
  EXPECT_EQ(store->size(), 1u);
}

}  // namespace
}  // namespace kivo::core
