/*
 * Supplies a metrics registry whose metrics drop every update, and builds the hybrid cache's
 * metric set from any registry. CacheMetrics::make registers one vector per metric family, with
 * label names "name" plus, for some families, "state" or "op". It then takes one child metric per
 * label combination and stores it in a CacheMetrics field. The no-op types let the cache run with
 * the same metric code when nothing should be exported.
 */
#include "platform/hybrid_cache/metrics.hpp"

#include <array>

namespace kivo::platform {
namespace {

// One type implements all three metric interfaces, so each vector method below can hand back the
// same object type; every call is ignored.
struct NoopMetric final : Counter, Gauge, Histogram {
  void increase(std::uint64_t) override {}
  void decrease(std::uint64_t) override {}
  void absolute(std::uint64_t) override {}
  void record(double) override {}
};

// Label values are ignored: each request yields a fresh NoopMetric.
struct NoopVec final : CounterVec, GaugeVec, HistogramVec {
  std::unique_ptr<Counter> counter(LabelValues) override { return std::make_unique<NoopMetric>(); }
  std::unique_ptr<Gauge> gauge(LabelValues) override { return std::make_unique<NoopMetric>(); }
  std::unique_ptr<Histogram> histogram(LabelValues) override { return std::make_unique<NoopMetric>(); }
};

// Names, help texts, label names and bucket bounds are all discarded; each family is a NoopVec.
struct NoopRegistry final : MetricsRegistry {
  std::unique_ptr<CounterVec> register_counter_vec(std::string_view, std::string_view,
                                                   std::span<const std::string_view>) override {
    return std::make_unique<NoopVec>();
  }
  std::unique_ptr<GaugeVec> register_gauge_vec(std::string_view, std::string_view,
                                               std::span<const std::string_view>) override {
    return std::make_unique<NoopVec>();
  }
  std::unique_ptr<HistogramVec> register_histogram_vec(std::string_view, std::string_view,
                                                       std::span<const std::string_view>) override {
    return std::make_unique<NoopVec>();
  }
  std::unique_ptr<HistogramVec> register_histogram_vec_with_buckets(std::string_view, std::string_view,
                                                                    std::span<const std::string_view>,
                                                                    std::vector<double>) override {
    return std::make_unique<NoopVec>();
  }
};

}  // namespace

std::unique_ptr<MetricsRegistry> noop_metrics() { return std::make_unique<NoopRegistry>(); }

CacheMetrics CacheMetrics::make(MetricsRegistry& registry, std::string_view cache_name) {
  // Each value array passed to gauge, counter or histogram below matches these label-name arrays
  // by position: one value for "name", or two for "name" plus state or op.
  const std::array<std::string_view, 1> by_name{"name"};
  const std::array<std::string_view, 2> by_name_state{"name", "state"};
  const std::array<std::string_view, 2> by_name_op{"name", "op"};
  const std::array<std::string_view, 1> name{cache_name};

  auto usage = registry.register_gauge_vec("kivo_cache_memory_usage", "weight held in memory", by_name);
  auto entries = registry.register_gauge_vec("kivo_cache_memory_entries", "entries held in memory", by_name);
  auto disk = registry.register_gauge_vec("kivo_cache_disk_usage", "bytes in live disk regions", by_name);
  auto regions =
      registry.register_gauge_vec("kivo_cache_disk_regions", "disk regions per state", by_name_state);
  auto region_size =
      registry.register_gauge_vec("kivo_cache_disk_region_size", "disk region size in bytes", by_name);
  auto ops = registry.register_counter_vec("kivo_cache_ops", "cache operations", by_name_op);
  auto fetch = registry.register_histogram_vec("kivo_cache_fetch_seconds", "get-or-fetch fetch time", by_name);

  // Builds the two label values of a family with a second label; for example, labelled("miss")
  // gives {cache_name, "miss"}, one child of the kivo_cache_ops counter.
  auto labelled = [&](std::string_view second) {
    return std::array<std::string_view, 2>{cache_name, second};
  };
  CacheMetrics m;
  m.memory_usage = usage->gauge(name);
  m.memory_entries = entries->gauge(name);
  m.disk_usage = disk->gauge(name);
  // Active and sealed region counts share one gauge family, told apart by the "state" label.
  m.disk_regions_active = regions->gauge(labelled("active"));
  m.disk_regions_sealed = regions->gauge(labelled("sealed"));
  m.disk_region_size = region_size->gauge(name);
  m.memory_hits = ops->counter(labelled("memory_hit"));
  m.disk_hits = ops->counter(labelled("disk_hit"));
  m.misses = ops->counter(labelled("miss"));
  m.inserts = ops->counter(labelled("insert"));
  m.evictions = ops->counter(labelled("evict"));
  m.disk_corrupt = ops->counter(labelled("disk_corrupt"));
  m.fetch_seconds = fetch->histogram(name);
  return m;
}

}  // namespace kivo::platform
