// Clock, backoff arithmetic, the I/O error, secret string and the tracing facade.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/backoff.hpp"
#include "platform/clock.hpp"
#include "platform/io_error.hpp"
#include "platform/panic.hpp"
#include "platform/secret.hpp"
#include "platform/tracing.hpp"

namespace kp = kivo::platform;
namespace tr = kivo::platform::tracing;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- clock

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  // A ManualClock stands still until advance or set_wall moves it.
  kp::ManualClock clock;
  auto s0 = clock.now_steady();
  auto w0 = clock.now_wall();
  EXPECT_EQ(clock.now_steady(), s0);
  // advance moves the steady and wall readings by the same amount.
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_steady() - s0, 1500ms);
  EXPECT_EQ(clock.now_wall() - w0, 1500ms);
  clock.set_wall(w0 - 1h);  // wall clocks may jump back; the steady one never does
  EXPECT_EQ(clock.now_wall(), w0 - 1h);
  EXPECT_EQ(clock.now_steady() - s0, 1500ms);
  // Moving the clock backwards with a negative step is a Panic.
  EXPECT_THROW(clock.advance(-1ms), kp::Panic);
}

TEST(SystemClock, FollowsTheRealClocks) {
  auto clock = kp::SystemClock::shared();
  auto before = std::chrono::steady_clock::now();
  auto seen = clock->now_steady();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, std::chrono::steady_clock::now());
  EXPECT_EQ(clock, kp::SystemClock::shared());
}

// ---------------------------------------------------------------- backoff

TEST(ExponentialBackoff, GrowsByTheMultiplierUpToTheCap) {
  // With a factor of 0 the draw u has no effect; the interval doubles 100, 200, 400, and the next
  // 800 is capped to 500.
  kp::ExponentialBackoff b({.initial_interval = 100ms, .multiplier = 2.0, .max_interval = 500ms,
                            .randomization_factor = 0.0});
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 5; ++i) got.push_back(b.next(0.5));
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 400ms, 500ms, 500ms}));
  // reset goes back to the initial interval.
  b.reset();
  EXPECT_EQ(b.next(0.5), 100ms);
}

// Each next returns randomize of the current interval and then moves the interval on by grow.
// Since 1.5^6 ≈ 11.4, the 10 s cap is reached well before attempt 20.
TEST(ExponentialBackoff, DrawsSpanTheBandAroundEachInterval) {
  kp::ExponentialBackoff b({.initial_interval = 1s, .multiplier = 1.5, .max_interval = 10s,
                            .randomization_factor = 0.5});
  for (int i = 0; i < 20; ++i) {
    const auto base = b.current_interval();
    const double u = (i % 3) / 3.0;  // 0, 1/3, 2/3: the low end and two inner points
    EXPECT_EQ(b.next(u), kp::ExponentialBackoff::randomize(base, 0.5, u)) << "attempt " << i;
    EXPECT_EQ(b.current_interval(), kp::ExponentialBackoff::grow(base, 1.5, 10s)) << "attempt " << i;
  }
  EXPECT_EQ(b.current_interval(), 10s);
}

TEST(ExponentialBackoff, OutOfRangeSettingsAreClamped) {
  // A factor above 1 counts as 1, a multiplier below 1 as 1, a cap below the start as the start.
  kp::ExponentialBackoff b({.initial_interval = 1000ns, .multiplier = 0.5, .max_interval = 10ns,
                            .randomization_factor = 3.0});
  // The factor is clamped to 1, so the band around 1000 ns is 0 to 2000 ns and u = 0 gives its low
  // end.
  EXPECT_EQ(b.next(0.0), 0ns);
  // The multiplier is clamped to 1 and the cap raised to the start, so the interval stays 1000 ns.
  EXPECT_EQ(b.current_interval(), 1000ns);
  EXPECT_EQ(b.next(0.999999999), 2000ns);
}

TEST(ExponentialBackoff, RandomizeCoversBothEnds) {
  using B = kp::ExponentialBackoff;
  // The band is base*(1-factor) to base*(1+factor): for 1000 ns and 0.5, u = 0 gives 500 ns and u
  // just under 1 gives 1500 ns.
  EXPECT_EQ(B::randomize(1000ns, 0.5, 0.0), 500ns);
  EXPECT_EQ(B::randomize(1000ns, 0.5, 0.999999999), 1500ns);
  // A factor of 0 returns the base whatever u is.
  EXPECT_EQ(B::randomize(1000ns, 0.0, 0.7), 1000ns);
  // 400 ms * 1.5 = 600 ms is capped to 500 ms.
  EXPECT_EQ(B::grow(400ms, 1.5, 500ms), 500ms);
}

// ---------------------------------------------------------------- I/O error

TEST(IoError, SystemFailuresCarryTheirKindCodeAndText) {
  using K = kp::IoErrorKind;
  // Each errno maps to a kind; EACCES and EPERM share PermissionDenied, and ENOSPC falls to Other.
  const struct {
    int err;
    K kind;
  } cases[] = {{ENOENT, K::NotFound},          {EEXIST, K::AlreadyExists},     {ENOTDIR, K::NotADirectory},
               {EISDIR, K::IsADirectory},      {EINVAL, K::InvalidInput},      {ENOTSUP, K::Unsupported},
               {EACCES, K::PermissionDenied},  {EPERM, K::PermissionDenied},   {ENOTEMPTY, K::DirectoryNotEmpty},
               {EBUSY, K::ResourceBusy},       {ENOSPC, K::Other}};
  for (const auto& c : cases) {
    // os keeps the errno as code, so from_system is true.
    const auto e = kp::IoError::os(c.err, "creating /tmp/x");
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_TRUE(e.from_system()) << c.err;
    EXPECT_EQ(e.code.value(), c.err);
  }
  const auto full = kp::IoError::os(ENOSPC, "creating heap chunk /tmp/x");
  // to_string joins the context and the system's text for the code with ": ".
  EXPECT_EQ(to_string(full), "creating heap chunk /tmp/x: No space left on device");
  // The debug form puts the numeric code beside the same joined message.
  EXPECT_EQ(debug_string(full), "Os { code: 28, message: \"creating heap chunk /tmp/x: No space left on device\" }");
}

TEST(IoError, OwnFailuresHaveNoSystemCode) {
  // other and of_kind carry no system code; the debug form quotes the message and escapes its
  // inner quotes.
  const auto other = kp::IoError::other("heap \"full\"");
  EXPECT_EQ(other.kind, kp::IoErrorKind::Other);
  EXPECT_FALSE(other.from_system());
  EXPECT_EQ(debug_string(other), "Other(\"heap \\\"full\\\"\")");
  const auto refused = kp::IoError::of_kind(kp::IoErrorKind::NotFound, "path not found: /a");
  EXPECT_EQ(refused.kind, kp::IoErrorKind::NotFound);
  EXPECT_FALSE(refused.from_system());
  EXPECT_EQ(to_string(refused), "path not found: /a");
}

// ---------------------------------------------------------------- secret

namespace {
// Each release reported to the observer is stored here as a copy of its bytes.
std::vector<std::string> g_released;
void record_release(const char* data, std::size_t size) { g_released.emplace_back(data, size); }
}  // namespace

TEST(SecretString, ZeroesItsBufferWhenDroppedOrReplaced) {
  g_released.clear();
  // The observer sees each buffer at release; both buffers arrive as zero bytes of their own
  // lengths, 15 and 7.
  kp::SecretString::set_release_observer(&record_release);
  {
    kp::SecretString key("hunter2-api-key");
    // The assignment releases the old 15-byte buffer first; the 7-byte one goes when key leaves
    // scope, giving exactly two releases.
    key = kp::SecretString("another");
  }
  // Removing the observer keeps later tests from writing into g_released.
  kp::SecretString::set_release_observer(nullptr);
  ASSERT_EQ(g_released.size(), 2u);
  EXPECT_EQ(g_released[0], std::string(15, '\0'));
  EXPECT_EQ(g_released[1], std::string(7, '\0'));
}

TEST(SecretString, MovingLeavesNoCopyBehind) {
  std::string source = "short";  // small-string buffer: a plain move would leave the bytes
  kp::SecretString a(std::move(source));
  // Building a SecretString from a std::string zeroes the source's bytes.
  EXPECT_EQ(std::string_view(source.data(), 5), std::string_view("\0\0\0\0\0", 5));
  kp::SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.expose(), "short");
  // Copying is allowed, and == compares contents with case counting.
  kp::SecretString c = b;
  EXPECT_TRUE(c == b);
  EXPECT_FALSE(c == kp::SecretString("shorT"));
}

// The concept holds when a value can be written to an ostream.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

TEST(SecretString, IsRedactedInDebugFormsAndCannotBeStreamed) {
  kp::SecretString key("hunter2");
  EXPECT_EQ(key.debug().find("hunter2"), std::string::npos);
  EXPECT_NE(key.debug().find("redacted"), std::string::npos);
  // These checks run at compile time: a SecretString cannot be streamed or turned into a
  // string_view implicitly.
  static_assert(!Streamable<kp::SecretString>);
  static_assert(!std::is_convertible_v<kp::SecretString, std::string_view>);
  // A tracing field built from a secret must not carry the plain text either.
  tr::Field f("api_key", key);
  EXPECT_EQ(tr::to_string(f.value).find("hunter2"), std::string::npos);
}

// ---------------------------------------------------------------- tracing

TEST(Tracing, NothingIsBuiltWithoutASink) {
  // The test assumes no sink is installed at its start.
  ASSERT_EQ(tr::current_sink(), nullptr);
  EXPECT_FALSE(tr::enabled(tr::Level::Error));
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("value");
  };
  // With no sink, the macros never evaluate their field expressions, so evaluated stays 0.
  KIVO_EVENT(tr::Level::Error, "kivo::test", "not recorded", {"k", expensive()});
  KIVO_SPAN(span, tr::Level::Error, "kivo::test", "not opened", {"k", expensive()});
  EXPECT_EQ(evaluated, 0);
  // A span that was not opened has id 0.
  EXPECT_EQ(span.id(), 0u);
}

TEST(Tracing, CapturesEventsAndNestedSpansWithFields) {
  auto sink = std::make_shared<tr::CapturingSink>(tr::Level::Debug);
  // The sink is installed only while installed lives.
  tr::ScopedSink installed(sink);
  {
    tr::Span outer(tr::Level::Info, "kivo::data", "KivoData::read_blob", {{"repo", "r1"}, {"size", 42u}});
    ASSERT_NE(outer.id(), 0u);
    // Entering makes outer the current span on this thread, and inner gets it as parent. inner
    // itself is never entered, so events made after it still belong to outer.
    auto scope = outer.enter();
    tr::Span inner(tr::Level::Debug, "kivo::client", "get_blob");
    tr::event(tr::Level::Info, "kivo::data", "blob cache miss, fetching from VCS", {{"hit", false}, {"n", -3}});
    // An explicit parent id overrides the current span.
    tr::event(tr::Level::Warn, "kivo::data", "explicit parent", {}, inner.id());
    tr::event(tr::Level::Trace, "kivo::data", "below the sink's level");
  }
  // After the scope ends no span is current, so this event's span id is 0.
  tr::event(tr::Level::Error, "kivo::data", "outside");

  auto spans = sink->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "KivoData::read_blob");
  EXPECT_EQ(spans[0].parent_id, 0u);
  EXPECT_EQ(spans[1].parent_id, spans[0].id);
  ASSERT_EQ(spans[0].fields.size(), 2u);
  EXPECT_EQ(spans[0].fields[0].first, "repo");
  EXPECT_EQ(tr::to_string(spans[0].fields[0].second), "r1");
  EXPECT_EQ(tr::to_string(spans[0].fields[1].second), "42");

  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "blob cache miss, fetching from VCS");
  EXPECT_EQ(events[0].span_id, spans[0].id);
  EXPECT_EQ(tr::to_string(events[0].fields[0].second), "false");
  EXPECT_EQ(tr::to_string(events[0].fields[1].second), "-3");
  EXPECT_EQ(events[1].span_id, spans[1].id);
  EXPECT_EQ(events[2].span_id, 0u);
  // Both spans were closed when their block ended.
  EXPECT_EQ(sink->closed_spans().size(), 2u);
  EXPECT_EQ(sink->events_matching("cache miss").size(), 1u);
}

TEST(Tracing, ScopesAreThreadBound) {
  auto sink = std::make_shared<tr::CapturingSink>();
  tr::ScopedSink installed(sink);
  tr::Span span(tr::Level::Info, "kivo::test", "main");
  auto scope = span.enter();
  // The current span is per thread: the other thread's event, recorded first because of the join,
  // has span id 0.
  std::thread([] { tr::event(tr::Level::Info, "kivo::test", "other thread"); }).join();
  tr::event(tr::Level::Info, "kivo::test", "this thread");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_id, 0u);
  EXPECT_EQ(events[1].span_id, span.id());
}
