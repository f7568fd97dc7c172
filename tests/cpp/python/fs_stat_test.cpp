// The FsStat record of an entry's attributes: the three kind flags, permission bits without type
// bits, and the modification time as signed epoch milliseconds on both sides of the epoch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "python/fs_works.hpp"

namespace kivo::py {
namespace {

using namespace std::chrono_literals;
using core::ll::InodeAttr;
using core::ll::InodeType;
using core::ll::WallTime;

// Only the four fields the tests read are set; every other attribute keeps its default.
InodeAttr attr(InodeType type, std::uint16_t perm, WallTime mtime, std::uint64_t size = 0) {
  InodeAttr a;
  a.itype = type;
  a.perm = perm;
  a.mtime = mtime;
  a.size = size;
  return a;
}

TEST(FsStat, KindFlagsAndPermissionBitsOnly) {
  const struct {
    InodeType type;
    std::uint16_t perm;
    bool file, dir, link;
  } cases[] = {
      {InodeType::kFile, 0644, true, false, false},
      {InodeType::kDirectory, 0755, false, true, false},
      {InodeType::kSymlink, 0777, false, false, true},
  };
  for (const auto& c : cases) {
    // A size of 42 is passed for every kind, to check that it carries through unchanged.
    FsStatValue s = fs_stat_from(attr(c.type, c.perm, WallTime{}, 42));
    EXPECT_EQ(s.is_file, c.file);
    EXPECT_EQ(s.is_directory, c.dir);
    EXPECT_EQ(s.is_symbolic_link, c.link);
    EXPECT_EQ(s.mode, c.perm);  // 0o644 is 420, not 0o100644
    EXPECT_EQ(s.size, 42u);
  }
}

// For example, 1ns becomes 1e-6 ms, and 1'700'000'000'123'456'789ns becomes
// 1'700'000'000'123.456789 ms. EXPECT_DOUBLE_EQ allows the few ULPs that large values lose.
TEST(FsStat, ModificationTimeAsSignedEpochMilliseconds) {
  const struct {
    WallTime::duration since_epoch;
    double ms;
  } cases[] = {
      {1500ms, 1500.0},
      {-1500ms, -1500.0},
      {-1s, -1000.0},
      {1ns, 1e-6},
      {-1ns, -1e-6},
      {1'700'000'000'123'456'789ns, 1'700'000'000'123.456789},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(fs_stat_from(attr(InodeType::kFile, 0644, WallTime{} + c.since_epoch)).mtime_ms, c.ms);
  }
  // The epoch must convert to +0.0, not -0.0. == treats them as equal, so signbit checks the sign.
  const double epoch = fs_stat_from(attr(InodeType::kFile, 0644, WallTime{})).mtime_ms;
  EXPECT_EQ(epoch, 0.0);
  EXPECT_FALSE(std::signbit(epoch));
}

TEST(FsStat, TimesBeyondTheClockArePinnedToItsEnds) {
  EXPECT_EQ(wall_time_from(EpochTime{1, 500'000'000}), WallTime{} + 1500ms);
  // The nanoseconds count forward from the seconds: -2 s + 0.5 s = -1.5 s.
  EXPECT_EQ(wall_time_from(EpochTime{-2, 500'000'000}), WallTime{} - 1500ms);
  // Seconds beyond WallTime's range are clamped to its max and min instead of overflowing.
  EXPECT_EQ(wall_time_from(EpochTime{INT64_MAX, 0}), WallTime::max());
  EXPECT_EQ(wall_time_from(EpochTime{INT64_MIN, 0}), WallTime::min());
}

}  // namespace
}  // namespace kivo::py
