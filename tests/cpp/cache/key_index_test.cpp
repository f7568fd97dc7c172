// The disk tier's flat index behaves like a map under any mix of operations.
#include "platform/hybrid_cache/key_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace kivo::platform {
namespace {

TEST(KeyIndex, AgreesWithAMapUnderRandomOperations) {
  // Few distinct hashes with colliding low bits, so probe runs wrap and shift.
  std::mt19937_64 rng(42);
  KeyIndex index;
  std::unordered_map<std::uint64_t, IndexEntry> model;
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t h = (rng() % 700) << (rng() % 2 ? 0 : 40);
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      IndexEntry e;
      e.value_offset = rng();
      e.region = static_cast<std::uint32_t>(rng() % 4);
      index.insert_or_assign(h, e);
      model[h ? h : 1] = e;
    } else if (op < 8) {
      EXPECT_EQ(index.erase(h), model.erase(h ? h : 1) == 1);
    } else if (op < 9) {
      const auto* got = index.find(h);
      auto it = model.find(h ? h : 1);
      ASSERT_EQ(got != nullptr, it != model.end());
      if (got) {
        EXPECT_EQ(got->value_offset, it->second.value_offset);
      }
    } else if (step % 1000 == 0) {
      const std::uint32_t region = static_cast<std::uint32_t>(rng() % 4);
      index.erase_region(region);
      std::erase_if(model, [&](const auto& kv) { return kv.second.region == region; });
    }
    ASSERT_EQ(index.size(), model.size());
  }
  for (const auto& [h, e] : model) {
    const auto* got = index.find(h);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value_offset, e.value_offset);
  }
}

}  // namespace
}  // namespace kivo::platform
