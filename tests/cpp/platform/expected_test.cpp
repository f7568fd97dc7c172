/*
 * Exercises Expected and Unexpected on both paths: value access, value_or, the BadExpectedAccess
 * thrown by value() on an error, void and move-only payloads, and and_then, or_else, transform and
 * transform_error. half and check supply values or errors for these steps. It also checks that
 * KIVO_ASSERT throws a Panic whose message adds the failed expression and whose location names
 * this file.
 */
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
  // An odd input becomes the error code, so half(3) fails with code 3.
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
  // value() on an error throws BadExpectedAccess templated on the error type.
  EXPECT_THROW((void)bad.value(), kp::BadExpectedAccess<Err>);
  // An Expected compares equal to an Unexpected holding the same error.
  EXPECT_EQ(bad, kp::Unexpected(Err{3}));
}

TEST(Expected, VoidAndMoveOnly) {
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error().code, 1);

  // A move-only payload works; value() on an rvalue lets the pointer be moved out.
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
    // The message is the text given, followed by the failed expression in brackets.
    EXPECT_EQ(p.message(), "arithmetic broke [1 + 1 == 3]");
    EXPECT_NE(std::string(p.where().file_name()).find("expected_test.cpp"), std::string::npos);
    EXPECT_NE(std::string(p.what()).find("expected_test.cpp:"), std::string::npos);
  }
}

TEST(Expected, MonadicOperationsFollowStdExpected) {
  auto doubled = half(8).transform([](int v) { return v * 2; });
  EXPECT_EQ(doubled, 8);
  auto chained = half(8).and_then(half).and_then(half);  // 8 -> 4 -> 2 -> 1
  EXPECT_EQ(chained, 1);
  auto failed = half(6).and_then(half);  // 6 -> 3 -> error 3
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 3);
  // or_else runs only on an error and may turn it into a value: 3 * 10 = 30.
  auto recovered = half(3).or_else([](const Err& e) -> kp::Expected<int, Err> { return e.code * 10; });
  EXPECT_EQ(recovered, 30);
  // transform_error changes the error type while the value type stays int.
  auto retyped = half(3).transform_error([](const Err& e) { return std::to_string(e.code); });
  EXPECT_EQ(retyped.error(), "3");
  auto from_void = check(true).and_then([]() -> kp::Expected<int, Err> { return 5; });
  EXPECT_EQ(from_void, 5);
  // transform on a failed void Expected skips the callback and keeps the error.
  EXPECT_FALSE(check(false).transform([] { return 1; }));
}
