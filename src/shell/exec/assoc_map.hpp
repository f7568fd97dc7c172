// An associative array's elements: found by key, listed in the order bash lists them.
//
// bash keeps an associative array in a hash table and lists it bucket by bucket, so scripts see
// that order in ${!a[@]}, "${a[@]}" and declare -p: the 32-bit FNV-1 hash of the key picks one
// of 1024 buckets, the newest element comes first in its bucket, and before an element is added
// to a table already holding twice as many elements as buckets, the table grows four times,
// moving the elements bucket by bucket, each to the front of its new bucket. Lookup here is a
// sorted map; the listing order is rebuilt from the order the keys were added in (an element
// whose value changes keeps its place; one removed and added again is new). Plain value, not
// thread-safe; calls only the standard library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::shell {

class AssocMap {
 public:
  using Items = std::map<std::string, std::string>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;
  using value_type = Items::value_type;

  std::string& operator[](const std::string& key) {
    auto [it, added] = items_.try_emplace(key);
    if (added) added_at_[key] = next_++;
    return it->second;
  }
  iterator find(const std::string& key) { return items_.find(key); }
  const_iterator find(const std::string& key) const { return items_.find(key); }
  std::size_t count(const std::string& key) const { return items_.count(key); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t erase(const std::string& key) {
    added_at_.erase(key);
    return items_.erase(key);
  }
  iterator erase(iterator it) {
    added_at_.erase(it->first);
    return items_.erase(it);
  }
  void clear() {
    items_.clear();
    added_at_.clear();
  }

  // The elements in bash's listing order.
  std::vector<const value_type*> in_bash_order() const {
    std::vector<const value_type*> by_age;
    by_age.reserve(items_.size());
    for (const auto& item : items_) by_age.push_back(&item);
    std::sort(by_age.begin(), by_age.end(),
              [this](const value_type* a, const value_type* b) { return added_at_.at(a->first) < added_at_.at(b->first); });
    std::size_t buckets = 1024;
    std::vector<std::vector<const value_type*>> table(buckets);  // each bucket newest first
    std::size_t held = 0;
    for (const value_type* item : by_age) {
      if (held >= 2 * buckets) {
        std::vector<std::vector<const value_type*>> grown(buckets * 4);
        for (const auto& bucket : table)
          for (const value_type* moved : bucket) {
            auto& to = grown[hash(moved->first) & (grown.size() - 1)];
            to.insert(to.begin(), moved);
          }
        table = std::move(grown);
        buckets *= 4;
      }
      auto& to = table[hash(item->first) & (buckets - 1)];
      to.insert(to.begin(), item);
      ++held;
    }
    std::vector<const value_type*> out;
    out.reserve(items_.size());
    for (const auto& bucket : table) out.insert(out.end(), bucket.begin(), bucket.end());
    return out;
  }

 private:
  static std::uint32_t hash(const std::string& key) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) {
      h *= 16777619u;
      h ^= c;
    }
    return h;
  }

  Items items_;
  std::unordered_map<std::string, std::uint64_t> added_at_;
  std::uint64_t next_ = 0;
};

}  // namespace kivo::shell
