#include "platform/expected.hpp"
#include "platform/panic.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kp = kivo::platform;

namespace {
struct Err {
  int code;
  bool operator==(const Err&) const = default;
};

kp::Expected<int, Err> half(int v) {
  if (v % 2) return kp::Unexpected(Err{v});
  return v / 2;
}
kp::Expected<void, Err> check(bool ok) {
  if (!ok) return kp::Unexpected(Err{1});
  return {};
}
}  // namespace

TEST(Expected, ValueAndErrorPaths) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(ok.value(), 4);
  EXPECT_EQ(ok.value_or(9), 4);

  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 3);
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_THROW((void)bad.value(), kp::BadExpectedAccess<Err>);
  EXPECT_EQ(bad, kp::Unexpected(Err{3}));
}

TEST(Expected, VoidAndMoveOnly) {
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error().code, 1);

  kp::Expected<std::unique_ptr<std::string>, Err> p = std::make_unique<std::string>("x");
  EXPECT_EQ((*p)->front(), 'x');
  auto moved = std::move(p).value();
  EXPECT_EQ(*moved, "x");
}

TEST(Panic, CarriesTheThrowLocation) {
  try {
    KIVO_ASSERT(1 + 1 == 3, "arithmetic broke");
    FAIL();
  } catch (const kp::Panic& p) {
    EXPECT_EQ(p.message(), "arithmetic broke [1 + 1 == 3]");
    EXPECT_NE(std::string(p.where().file_name()).find("expected_test.cpp"), std::string::npos);
    EXPECT_NE(std::string(p.what()).find("expected_test.cpp:"), std::string::npos);
  }
}
