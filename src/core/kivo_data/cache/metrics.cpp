/*
 * Gives each gauge key one shared atomic value. GaugeKey keeps the first two labels in a fixed
 * array and any others in a vector, and its equality and hash read only the first count_ labels,
 * in order. CacheMetricsStore creates each value at zero under its mutex, and InMemoryGaugeVec
 * wraps it in a new InMemoryGauge on each lookup. The store's debug form copies entries under the
 * lock, then sorts them.
 */
#include "core/kivo_data/cache/metrics.hpp"

#include <algorithm>
#include <functional>

#include "client/errors.hpp"

namespace kivo::core {

// With three labels the third lands in more_[0], which is where label(2) reads it; unused inline
// slots stay empty and are never compared.
GaugeKey::GaugeKey(std::string name, platform::LabelValues labels) : name_(std::move(name)), count_(labels.size()) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i < 2) inline_[i] = std::string(labels[i]);
    else more_.emplace_back(labels[i]);
  }
}

bool operator==(const GaugeKey& a, const GaugeKey& b) {
  if (a.name_ != b.name_ || a.count_ != b.count_) return false;
  for (std::size_t i = 0; i < a.count_; ++i)
    if (a.label(i) != b.label(i)) return false;
  return true;
}

std::size_t GaugeKey::hash() const {
  std::size_t h = std::hash<std::string>{}(name_);
  // Labels are mixed in order, so [a, b] and [b, a] hash differently; the multiplication wraps
  // modulo size_t.
  for (std::size_t i = 0; i < count_; ++i) h = h * 1099511628211ULL ^ std::hash<std::string>{}(label(i));
  return h ^ count_;
}

std::shared_ptr<GaugeValue> CacheMetricsStore::gauge(GaugeKey key) {
  std::lock_guard lk(mu_);
  // The null placeholder is filled only when the key was new, all under the mutex, so two callers
  // racing on one key get the same shared value.
  auto [it, fresh] = gauges_.try_emplace(std::move(key), nullptr);
  if (fresh) it->second = std::make_shared<GaugeValue>(0);
  return it->second;
}

std::optional<std::uint64_t> CacheMetricsStore::value(std::string_view name, platform::LabelValues labels) const {
  GaugeKey key{std::string(name), labels};
  std::lock_guard lk(mu_);
  auto it = gauges_.find(key);
  if (it == gauges_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

std::size_t CacheMetricsStore::size() const {
  std::lock_guard lk(mu_);
  return gauges_.size();
}

std::unique_ptr<platform::Gauge> InMemoryGaugeVec::gauge(platform::LabelValues labels) {
  // Each call makes a new gauge object, but the same label set maps to the same stored value, so
  // both objects move one number.
  return std::make_unique<InMemoryGauge>(store_->gauge(GaugeKey{name_, labels}));
}

std::string debug_string(const GaugeKey& key) {
  std::string s = "GaugeKey { name: " + client::quoted(key.name()) + ", labels: [";
  for (std::size_t i = 0; i < key.label_count(); ++i) {
    if (i) s += ", ";
    s += client::quoted(key.label(i));
  }
  return s + "] }";
}

std::string debug_string(const CacheMetricsStore& store) {
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  {
    std::lock_guard lk(store.mu_);
    for (const auto& [k, v] : store.gauges_) rows.emplace_back(debug_string(k), v->load(std::memory_order_relaxed));
  }
  // Sorting by rendered key text makes the output independent of hash-map order.
  std::sort(rows.begin(), rows.end());
  std::string s = "CacheMetricsStore { gauges: {";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ", ";
    s += rows[i].first + ": InMemoryGauge(" + std::to_string(rows[i].second) + ")";
  }
  return s + "} }";
}

std::string debug_string(const InMemoryGauge& gauge) { return "InMemoryGauge(" + std::to_string(gauge.get()) + ")"; }

std::string debug_string(const InMemoryGaugeVec& vec) {
  return "InMemoryGaugeVec { name: " + client::quoted(vec.name()) + ", store: " + debug_string(*vec.store()) + " }";
}

std::string debug_string(const InMemoryRegistry& registry) {
  return "InMemoryRegistry { store: " + debug_string(*registry.store()) + " }";
}

std::string debug_string(const Noop&) { return "Noop"; }

}  // namespace kivo::core
