/*
 * Checks the pieces of the retry policy: which status codes count as transient, how a 64-bit draw
 * becomes a fraction in [0, 1), and how CallBackoff turns a RetryConfig, a clock and a random
 * source into a series of delays. Each CallBackoff test injects a FakeClock and either a fixed
 * draw or a seeded generator, so every delay is exact or falls within known bounds. next_delay
 * returns an empty optional once the next delay would carry the call past max_elapsed_time,
 * counted from the clock reading at construction.
 */
#include "client/retry.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct FakeClock {
  // Starts 1000 h after the clock's zero point, so a test can move it back (by 5 s below) and
  // still get a valid time point.
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000h};
  CallBackoff::Clock fn() {
    // The lambda captures this, so the FakeClock must outlive every CallBackoff given its fn().
    return [this] { return now; };
  }
};

TEST(TransientCodes, OnlyDeadlineExhaustedInternalUnavailable) {
  for (int c = 0; c <= 16; ++c) {
    // Every code from 0 to 16 is checked, so exactly these four count as transient and any other
    // code marked transient fails the loop.
    bool expected = c == 4 || c == 8 || c == 13 || c == 14;
    EXPECT_EQ(is_transient_code(static_cast<StatusCode>(c)), expected) << c;
  }
}

TEST(UnitInterval, Uses53BitsAndStaysBelowOne) {
  EXPECT_EQ(unit_interval(0), 0.0);
  EXPECT_LT(unit_interval(~0ull), 1.0);
  // These results follow from scaling the top 53 bits by 2^-53: 2^63 becomes 2^52, exactly half of
  // 2^53, and all ones becomes (2^53 − 1)/2^53, just under 1.
  EXPECT_EQ(unit_interval(1ull << 63), 0.5);
}

TEST(CallBackoff, IntervalsDoubleUpToTheMaximum) {
  FakeClock clock;
  RetryConfig cfg;
  cfg.max_elapsed_time.reset();
  CallBackoff b(cfg, clock.fn(), [] { return std::uint64_t{0}; });  // r = 0: the low end
  // With a draw of 0 each delay is 0.75 of the interval: 100, 200, … 6400 ms give 75 … 4800 ms,
  // then 12.8 s is capped at 10 s, giving 7500 ms twice.
  const nanoseconds expected_low[] = {75ms, 150ms, 300ms, 600ms, 1200ms, 2400ms, 4800ms, 7500ms, 7500ms};
  for (auto want : expected_low) {
    auto d = b.next_delay();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, want);
  }
  EXPECT_EQ(b.current_interval(), 10s);
}

TEST(CallBackoff, SeededDelaysStayWithinTheRandomisationBand) {
  FakeClock clock;
  RetryConfig cfg;
  cfg.max_elapsed_time.reset();
  std::mt19937_64 gen(12345);
  CallBackoff b(cfg, clock.fn(), [&gen] { return gen(); });
  double c = 100e6;
  for (int i = 0; i < 40; ++i) {
    auto d = b.next_delay();
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(static_cast<double>(d->count()), 0.75 * c) << i;
    // The +1 ns allows for rounding at the top of the ±25 % band; c doubles to mirror the interval
    // and stops at the 10 s cap.
    EXPECT_LE(static_cast<double>(d->count()), 1.25 * c + 1) << i;
    c = std::min(c * 2, 10e9);
  }
}

TEST(CallBackoff, HighestDrawReachesTheTopOfTheBand) {
  FakeClock clock;
  CallBackoff b(RetryConfig{}, clock.fn(), [] { return ~std::uint64_t{0}; });
  auto d = b.next_delay();
  ASSERT_TRUE(d.has_value());
  // The all-ones draw is just under 1, so the first delay sits at 1.25 × 100 ms, give or take 1 ns
  // of rounding.
  EXPECT_GE(*d, 125ms - 1ns);
  EXPECT_LE(*d, 125ms + 1ns);
}

TEST(CallBackoff, ElapsedBoundStopsWhenTheNextDelayWouldCrossIt) {
  FakeClock clock;
  RetryConfig cfg;  // 30 s bound
  CallBackoff b(cfg, clock.fn(), [] { return std::uint64_t{0}; });
  clock.now += 29950ms;
  EXPECT_FALSE(b.next_delay().has_value());  // 29.95 s + 75 ms > 30 s
}

TEST(CallBackoff, DelayLandingExactlyOnTheBoundIsStillGiven) {
  FakeClock clock;
  RetryConfig cfg;
  CallBackoff b(cfg, clock.fn(), [] { return std::uint64_t{0}; });
  // 29.925 s elapsed plus the 75 ms delay lands on 30 s exactly, so the bound is inclusive.
  clock.now += 30s - 75ms;
  auto d = b.next_delay();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, 75ms);
}

TEST(CallBackoff, AnAttemptLongerThanTheBoundIsNotRetried) {
  FakeClock clock;
  CallBackoff b(RetryConfig{}, clock.fn(), [] { return std::uint64_t{0}; });
  clock.now += 31s;
  EXPECT_FALSE(b.next_delay().has_value());
}

TEST(CallBackoff, ZeroBoundNeverRetries) {
  FakeClock clock;
  RetryConfig cfg;
  cfg.max_elapsed_time = 0ns;
  CallBackoff b(cfg, clock.fn(), [] { return std::uint64_t{0}; });
  EXPECT_FALSE(b.next_delay().has_value());
}

TEST(CallBackoff, ClockReadingEarlierThanStartCountsAsZero) {
  FakeClock clock;
  CallBackoff b(RetryConfig{}, clock.fn(), [] { return std::uint64_t{0}; });
  // Moving the clock back makes the elapsed time negative; it is treated as zero, so a delay is
  // still given.
  clock.now -= 5s;
  EXPECT_TRUE(b.next_delay().has_value());
}

// A service that fails every attempt at once: with the defaults the call makes nine or ten
// attempts before the next delay would carry it past 30 s.
TEST(CallBackoff, DefaultsGiveNineOrTenAttemptsWhenEveryAttemptFailsAtOnce) {
  // The mean intervals after eight delays sum to 22.7 s (28.4 s at most with +25 %), so eight
  // delays always fit. A ninth delay of 7.5–12.5 s may or may not fit, and nine delays at the low
  // end already reach 32 s, so the count is 9 or 10.
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    FakeClock clock;
    std::mt19937_64 gen(seed);
    CallBackoff b(RetryConfig{}, clock.fn(), [&gen] { return gen(); });
    int attempts = 1;
    while (auto d = b.next_delay()) {
      clock.now += *d;
      ++attempts;
    }
    EXPECT_GE(attempts, 9) << seed;
    EXPECT_LE(attempts, 10) << seed;
    // FakeClock{}.now is the fixed starting reading, so the difference is the total time spent
    // waiting.
    EXPECT_LE(clock.now - FakeClock{}.now, 30s);
  }
}

}  // namespace
}  // namespace kivo::client
