// Metrics interface of the hybrid cache.
//
// The cache registers families of counters, gauges and histograms (name, description, label
// names) with a registry its user supplies, takes one metric per set of label values and
// updates it as it works. The user decides what is kept: a registry may export, store or
// discard. Every metric object must be safe to update from any thread. `noop_metrics()` is
// the registry used when none is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

using LabelValues = std::span<const std::string_view>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void increase(std::uint64_t amount) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void increase(std::uint64_t amount) = 0;
  virtual void decrease(std::uint64_t amount) = 0;
  virtual void absolute(std::uint64_t value) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double value) = 0;
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual std::unique_ptr<Counter> counter(LabelValues labels) = 0;
};

class GaugeVec {
 public:
  virtual ~GaugeVec() = default;
  virtual std::unique_ptr<Gauge> gauge(LabelValues labels) = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  virtual std::unique_ptr<Histogram> histogram(LabelValues labels) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual std::unique_ptr<CounterVec> register_counter_vec(std::string_view name,
                                                           std::string_view desc,
                                                           std::span<const std::string_view> label_names) = 0;
  virtual std::unique_ptr<GaugeVec> register_gauge_vec(std::string_view name, std::string_view desc,
                                                       std::span<const std::string_view> label_names) = 0;
  virtual std::unique_ptr<HistogramVec> register_histogram_vec(
      std::string_view name, std::string_view desc, std::span<const std::string_view> label_names) = 0;
  virtual std::unique_ptr<HistogramVec> register_histogram_vec_with_buckets(
      std::string_view name, std::string_view desc, std::span<const std::string_view> label_names,
      std::vector<double> buckets) = 0;
};

// A registry whose metrics accept every update and keep nothing.
std::unique_ptr<MetricsRegistry> noop_metrics();

// The metrics one cache keeps, taken once at construction from a registry.
struct CacheMetrics {
  std::unique_ptr<Gauge> memory_usage;    // weight units held by the memory tier
  std::unique_ptr<Gauge> memory_entries;  // entries held by the memory tier
  std::unique_ptr<Gauge> disk_usage;      // bytes written in live disk regions
  std::unique_ptr<Gauge> disk_regions_active;
  std::unique_ptr<Gauge> disk_regions_sealed;
  std::unique_ptr<Gauge> disk_region_size;
  std::unique_ptr<Counter> memory_hits;
  std::unique_ptr<Counter> disk_hits;
  std::unique_ptr<Counter> misses;
  std::unique_ptr<Counter> inserts;
  std::unique_ptr<Counter> evictions;
  std::unique_ptr<Counter> disk_corrupt;
  std::unique_ptr<Histogram> fetch_seconds;

  static CacheMetrics make(MetricsRegistry& registry, std::string_view cache_name);
};

}  // namespace kivo::platform
