// CacheMetricsStore and InMemoryRegistry: where the data layer's caches keep their gauges.
//
// The hybrid cache reports through a metrics-registry interface its user supplies. The data
// layer supplies `InMemoryRegistry`: gauges are shared 64-bit values in one process-local
// `CacheMetricsStore` (keyed by family name and label values, so the "trees" and "blobs"
// caches stay apart in one store); counters and histograms are `Noop` objects that discard
// updates. Nothing is exported; the store's debug form is its only read side.
//
// Thread-safe: gauge updates are single relaxed atomic operations; the store's map takes a
// mutex only when a gauge is first looked up (at cache construction). Entries are only added.
// The store is shared by the data layer and every registry, family and gauge made from it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hybrid_cache/metrics.hpp"

namespace kivo::core {

// A gauge family's name and one set of label values; up to two values are held inline.
class GaugeKey {
 public:
  GaugeKey(std::string name, platform::LabelValues labels);
  const std::string& name() const { return name_; }
  std::size_t label_count() const { return count_; }
  const std::string& label(std::size_t i) const { return i < 2 ? inline_[i] : more_[i - 2]; }
  friend bool operator==(const GaugeKey& a, const GaugeKey& b);
  std::size_t hash() const;

 private:
  std::string name_;
  std::array<std::string, 2> inline_;
  std::vector<std::string> more_;
  std::size_t count_ = 0;
};

struct GaugeKeyHash {
  std::size_t operator()(const GaugeKey& k) const { return k.hash(); }
};

using GaugeValue = std::atomic<std::uint64_t>;

class CacheMetricsStore {
 public:
  // The value of `key`, created at 0 on first use; concurrent first uses share one value.
  std::shared_ptr<GaugeValue> gauge(GaugeKey key);
  // The value of a key, if it exists (for tests and diagnostics).
  std::optional<std::uint64_t> value(std::string_view name, platform::LabelValues labels) const;
  std::size_t size() const;

 private:
  friend std::string debug_string(const CacheMetricsStore& store);
  mutable std::mutex mu_;
  std::unordered_map<GaugeKey, std::shared_ptr<GaugeValue>, GaugeKeyHash> gauges_;
};

class InMemoryGauge final : public platform::Gauge {
 public:
  explicit InMemoryGauge(std::shared_ptr<GaugeValue> value) : value_(std::move(value)) {}
  void increase(std::uint64_t amount) override { value_->fetch_add(amount, std::memory_order_relaxed); }
  void decrease(std::uint64_t amount) override { value_->fetch_sub(amount, std::memory_order_relaxed); }
  void absolute(std::uint64_t value) override { value_->store(value, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<GaugeValue> value_;
};

class InMemoryGaugeVec final : public platform::GaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  std::unique_ptr<platform::Gauge> gauge(platform::LabelValues labels) override;
  const std::string& name() const { return name_; }
  const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

// Stands for a counter family, a counter, a histogram family or a histogram.
class Noop final : public platform::CounterVec,
                   public platform::HistogramVec,
                   public platform::Counter,
                   public platform::Histogram {
 public:
  std::unique_ptr<platform::Counter> counter(platform::LabelValues) override { return std::make_unique<Noop>(); }
  std::unique_ptr<platform::Histogram> histogram(platform::LabelValues) override {
    return std::make_unique<Noop>();
  }
  void increase(std::uint64_t) override {}
  void record(double) override {}
};

class InMemoryRegistry final : public platform::MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}

  std::unique_ptr<platform::CounterVec> register_counter_vec(std::string_view, std::string_view,
                                                             std::span<const std::string_view>) override {
    return std::make_unique<Noop>();
  }
  std::unique_ptr<platform::GaugeVec> register_gauge_vec(std::string_view name, std::string_view,
                                                         std::span<const std::string_view>) override {
    return std::make_unique<InMemoryGaugeVec>(std::string(name), store_);
  }
  std::unique_ptr<platform::HistogramVec> register_histogram_vec(std::string_view, std::string_view,
                                                                 std::span<const std::string_view>) override {
    return std::make_unique<Noop>();
  }
  std::unique_ptr<platform::HistogramVec> register_histogram_vec_with_buckets(std::string_view, std::string_view,
                                                                              std::span<const std::string_view>,
                                                                              std::vector<double>) override {
    return std::make_unique<Noop>();
  }
  const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

// The structured debug forms: CacheMetricsStore { gauges: {GaugeKey { name: "..", labels:
// [".."] }: InMemoryGauge(0), ...} } (keys in sorted order), InMemoryGauge(n), Noop, ...
std::string debug_string(const GaugeKey& key);
std::string debug_string(const CacheMetricsStore& store);
std::string debug_string(const InMemoryGauge& gauge);
std::string debug_string(const InMemoryGaugeVec& vec);
std::string debug_string(const InMemoryRegistry& registry);
std::string debug_string(const Noop&);

}  // namespace kivo::core
