// The write buffer: first touch, writes and truncations, reads, flushes and their version check,
// removal, the sweep's selection on a hand-moved clock, failures and their retry, and teardown.
#include <algorithm>
#include <functional>
#include <thread>

#include "core/kivo_ll/write_buffer/leaky_bucket.hpp"
#include "patience.hpp"
#include "platform/panic.hpp"
#include "platform/tracing.hpp"
#include "wal_fixture.hpp"

namespace kivo::core::testing {
namespace {

namespace tracing = platform::tracing;
using namespace std::chrono_literals;

// Builds a std::string from a literal, so that `+ '\0'` appends a NUL byte instead of offsetting a
// character pointer, and embedded NULs survive concatenation.
std::string text(std::string_view s) { return std::string(s); }

TEST_F(WalTest, FirstTouchLoadsTheStoredContentAndReadsCutToTheBuffer) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "abcd");
  // Before any write there is no entry, so a read yields nullopt rather than the stored "abcd".
  EXPECT_EQ(run(wal->read(file, 0, 10)), std::nullopt) << "no entry: the caller reads elsewhere";

  // The first write loads the stored "abcd". Writing at 10 leaves bytes 4..9 as six NULs, so the
  // length becomes 12.
  ASSERT_TRUE(run(wal->write(file, 10, "XY")));
  ASSERT_TRUE(run(wal->write(file, 0, "A")));
  // TestBackend counts loads. The second write reuses the entry made by the first.
  EXPECT_EQ(state_->loads, 1u) << "loaded once";
  const std::string whole = text("Abcd") + std::string(6, '\0') + "XY";
  EXPECT_EQ(run(wal->read(file, 0, 100)), whole);
  EXPECT_EQ(run(wal->read(file, 2, 3)), text("cd") + '\0');
  // Offset 12 equals the length: the entry exists, so the answer is an empty string, not nullopt.
  EXPECT_EQ(run(wal->read(file, 12, 5)), "") << "at the end: empty, not nothing";
  EXPECT_EQ(run(wal->read(file, 99, 5)), "");
  // An offset at the uint64 maximum, where offset plus length would wrap, must still read as past
  // the end.
  EXPECT_EQ(run(wal->read(file, std::numeric_limits<std::uint64_t>::max(), 7)), "");
}

TEST_F(WalTest, FailedFirstTouchLeavesNoEntry) {
  auto wal = make_wal();
  // Number 999 has no row in `state_->stored`, so TestBackend's load fails and the write has
  // nothing to start from.
  auto written = run(wal->write(999, 0, "x"));
  ASSERT_FALSE(written);
  const auto* backend = std::get_if<WalError::Backend>(&written.error().value);
  ASSERT_NE(backend, nullptr);
  // Only checks that the backend's message survives the conversion to an engine error, after a
  // fixed prefix.
  EXPECT_EQ(to_string(to_ll_error(written.error())).find("stored_oid called on non-blob inode"), 19u);
  EXPECT_FALSE(wal->has_entry(999));
  // A failed first touch must not leave a half-made entry that later reads would answer from.
  EXPECT_EQ(run(wal->read(999, 0, 1)), std::nullopt);
}

TEST_F(WalTest, WriteOffsetOverflowIsRefused) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "abc");
  // max-1 plus three bytes passes the uint64 maximum, so the end of the write cannot be
  // represented.
  auto written = run(wal->write(file, std::numeric_limits<std::uint64_t>::max() - 1, "xyz"));
  ASSERT_FALSE(written);
  const auto* fault = std::get_if<WalError::Fault>(&written.error().value);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(std::get<FaultDetail::Internal>(fault->detail.value).message, "write offset overflow");
  // The refused write still made the first touch, so the entry answers with the stored "abc",
  // unchanged and clean.
  EXPECT_EQ(run(wal->read(file, 0, 10)), "abc") << "nothing changed";
  EXPECT_TRUE(wal->dirty_keys().empty());
}

TEST_F(WalTest, WritesAndTruncationsMarkTheEntryDirtyAndPinTheInodeUntilStored) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "hello");
  const auto base = refcount(file);

  // ensure_entry only loads. The entry stays clean and takes no pin, as the unchanged refcount
  // shows.
  ASSERT_TRUE(run(wal->ensure_entry(file)));
  EXPECT_TRUE(wal->has_entry(file));
  EXPECT_TRUE(wal->dirty_keys().empty()) << "first touch alone is clean";
  EXPECT_EQ(refcount(file), base);

  ASSERT_TRUE(run(wal->write(file, 0, "J")));
  // Writing at 5 on the 5-byte "hello" appends, giving "Jello!" after the 'J' at 0.
  ASSERT_TRUE(run(wal->write(file, 5, "!")));
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file});
  // The pin is taken when the entry first turns dirty, not once per write.
  EXPECT_EQ(refcount(file), base + 1) << "one pin however many writes";

  ASSERT_TRUE(run(wal->flush(file)));
  EXPECT_EQ(state_->flushed().back(), std::make_pair(file, std::string("Jello!")));
  EXPECT_TRUE(wal->dirty_keys().empty());
  EXPECT_EQ(refcount(file), base) << "the pin goes once the content is stored";
  EXPECT_EQ(run(wal->read(file, 0, 10)), "Jello!") << "a clean entry still answers reads";

  // A truncation to the same size still counts as a change.
  ASSERT_TRUE(run(wal->truncate(file, 6)));
  // Dirtiness follows the call, not a change of bytes: truncating to the current length 6 still
  // needs a flush.
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file});
  ASSERT_TRUE(run(wal->flush(file)));
  EXPECT_EQ(state_->flushed().size(), 2u);

  ASSERT_TRUE(run(wal->truncate(file, 2)));
  EXPECT_EQ(run(wal->read(file, 0, 10)), "Je");
  // Growing by truncation fills the new bytes with NULs, as a sparse write does.
  ASSERT_TRUE(run(wal->truncate(file, 4)));
  EXPECT_EQ(run(wal->read(file, 0, 10)), text("Je") + std::string(2, '\0'));
}

// A change tells its caller the new length in the step that makes it (the caller records the
// inode's size there); a caller that refuses it (its inode was retired meanwhile) has the entry
// dropped in that step, pin and all: a buffer that could never be stored never stays behind.
TEST_F(WalTest, AChangeIsToldInItsOwnStepAndARefusedOneLeavesNothing) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "hello");
  const auto base = refcount(file);
  // Each case is a change that takes a WriteWal::Applied callback, together with the length that
  // callback should be told.
  struct Case {
    const char* what;
    std::function<ll::Task<WalResult<void>>(WriteWal::Applied)> change;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"write", [&](WriteWal::Applied a) { return wal->write(file, 7, "!", std::move(a)); }, 8},
      {"truncate", [&](WriteWal::Applied a) { return wal->truncate(file, 2, std::move(a)); }, 2},
      {"replace", [&](WriteWal::Applied a) { return wal->replace(file, "whole new", std::move(a)); }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool keep : {true, false}) {
      std::vector<std::uint64_t> told;
      // The callback records the length it was told and returns `keep`. Returning false is the
      // caller refusing the change.
      ASSERT_TRUE(run(c.change([&](std::uint64_t length) {
        told.push_back(length);
        return keep;
      })));
      EXPECT_EQ(told, std::vector<std::uint64_t>{c.length});
      EXPECT_EQ(wal->has_entry(file), keep);
      // A kept change holds one pin. A refused one drops the entry and its pin in the same step.
      EXPECT_EQ(refcount(file), keep ? base + 1 : base);
      // Removing the entry makes the next iteration's change load "hello" again, so the expected
      // lengths stay fixed.
      run(wal->remove(file));
    }
  }
}

// Writes and sweeper ticks on a hand-moved clock (idle 500 ms, age 10 s): which ticks flush.
TEST_F(WalTest, SweepFlushesEntriesQuietOrDirtyLongEnough) {
  // Inclusive range: every(0, 900, 100) gives 0, 100, ..., 900.
  auto every = [](int from, int to, int step) {
    std::vector<int> out;
    for (int t = from; t <= to; t += step) out.push_back(t);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int> writes;  // ms; a write and a tick at one instant: the write comes first
    std::vector<int> ticks;
    std::vector<int> flushing;
  };
  // With idle 500 ms and age 10 s: one write at 0 is quiet at 500, and a write at 50 is quiet at
  // 550, so the first tick after that is 600. Writes at 0 and 300 are quiet at 800. Steady writes
  // reach the 10 s age at 10'000. The next write, at 10'100, dirties the entry again, so it is due
  // at 20'100.
  const std::vector<Case> cases = {
      {"written once", {0}, every(0, 900, 100), {500}},
      {"written between ticks", {50}, every(0, 900, 100), {600}},
      {"written again before it was quiet", {0, 300}, every(0, 1200, 100), {800}},
      {"written without pause", every(0, 10'500, 100), every(0, 10'500, 100), {10'000}},
      {"written without pause for long", every(0, 20'300, 100), every(0, 20'300, 100), {10'000, 20'100}},
      {"never written", {}, every(0, 11'000, 500), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is never moved back, so each case counts its instants from a fresh t0_.
    t0_ = clock_->now_steady();
    auto wal = make_wal();
    // All cases share one engine and directory, so each case gets its own file name.
    const InodeNo file = stored_file(std::string("f-") + c.name, "x");
    // The entry exists but is clean, so the "never written" case shows that clean entries are
    // never flushed.
    ASSERT_TRUE(run(wal->ensure_entry(file)));
    const std::size_t before = state_->flushed().size();
    std::vector<int> flushing;
    auto write = c.writes.begin();
    for (int tick : c.ticks) {
      // Writes up to and including the tick's instant come before the tick, as the case comment
      // states.
      for (; write != c.writes.end() && *write <= tick; ++write) {
        advance_to(*write);
        ASSERT_TRUE(run(wal->write(file, 0, "y")));
      }
      advance_to(tick);
      const std::size_t seen = state_->flushed().size();
      run(wal->sweep(t(tick)));
      // A flush is detected only by the backend's list growing during this sweep.
      if (state_->flushed().size() != seen) flushing.push_back(tick);
    }
    EXPECT_EQ(flushing, c.flushing);
    EXPECT_EQ(state_->flushed().size() - before, c.flushing.size());
  }
}

TEST_F(WalTest, InstantsAfterTheTickAreNeitherIdleNorOld) {
  ll::WalConfig config;
  // With both delays at zero, whether the entry is due depends only on the instant the sweep is
  // given.
  config.idle_flush_delay = 0ms;
  config.max_dirty_age = 0ms;
  auto wal = make_wal(config);
  const InodeNo file = stored_file("f", "x");
  advance_to(1000);
  ASSERT_TRUE(run(wal->write(file, 0, "y")));
  // The sweep's instant, 900, is earlier than the write at 1000, so the write is neither idle nor
  // old as seen from that tick.
  run(wal->sweep(t(900)));  // a tick that began before the write
  EXPECT_TRUE(state_->flushed().empty());
  run(wal->sweep(t(1000)));
  EXPECT_EQ(state_->flushed().size(), 1u);
}

TEST_F(WalTest, WriteDuringAFlushKeepsTheEntryDirtyAndItIsFlushedAgain) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "");
  const auto base = refcount(file);
  // Holding this number makes its flush wait at the gate until `let_one_through`.
  state_->hold.insert(file);
  ASSERT_TRUE(run(wal->write(file, 0, "v1")));

  advance_to(500);
  auto sweeping = start(wal->sweep(t(500)));
  // Waits until the sweep's flush is blocked at the gate, so the write below lands mid-flight.
  ASSERT_TRUE(state_->wait_started(1));
  advance_to(550);
  ASSERT_TRUE(run(wal->write(file, 0, "v2")));
  // A tick while the flush runs leaves the entry alone.
  run(wal->sweep(t(10'600)));
  EXPECT_EQ(state_->flushes_started, 1u);
  // Waiting for the flight ends with it.
  auto idle = start(wal->wait_idle(file));
  // wait_idle cannot finish while the held flush is still waiting at the gate.
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  state_->let_one_through();
  sweeping.get();
  idle.get();

  // The flush sends the content as it was when the flush began, so v2 is not in it.
  EXPECT_EQ(state_->flushed(), (std::vector<std::pair<InodeNo, std::string>>{{file, "v1"}}));
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file}) << "written meanwhile: still dirty";
  EXPECT_EQ(refcount(file), base + 1) << "and still pinned";

  state_->hold.clear();
  run(wal->sweep(t(1000)));
  // The clock still stands at 550, the time of v2, so at tick 1000 v2 has been quiet 450 ms, under
  // the 500 ms idle delay.
  EXPECT_EQ(state_->flushed().size(), 1u) << "quiet for 450 ms only";
  run(wal->sweep(t(1050)));
  EXPECT_EQ(state_->flushed().back(), std::make_pair(file, std::string("v2")));
  EXPECT_TRUE(wal->dirty_keys().empty());
  EXPECT_EQ(refcount(file), base);
}

TEST_F(WalTest, RemovalWhileAFlushIsInFlight) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "old");
  const auto base = refcount(file);
  state_->hold.insert(file);
  ASSERT_TRUE(run(wal->write(file, 0, "new")));
  auto flushing = start(wal->flush(file));
  ASSERT_TRUE(state_->wait_started(1));

  // Returns while the flush stays held at the gate. The entry and its pin go at once.
  run(wal->remove(file));  // does not wait for the flight
  EXPECT_FALSE(wal->has_entry(file));
  EXPECT_EQ(refcount(file), base) << "the pin went with the entry";
  EXPECT_EQ(run(wal->read(file, 0, 10)), std::nullopt);

  // A new entry of the same number is not disturbed when the old flight ends.
  ASSERT_TRUE(run(wal->write(file, 0, "newer")));
  state_->let_one_through();
  // The old flight reports its own success but leaves the new dirty entry alone.
  EXPECT_TRUE(flushing.get());
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file});
  EXPECT_EQ(run(wal->read(file, 0, 10)), "newer");
  state_->hold.clear();
  ASSERT_TRUE(run(wal->flush(file)));
  EXPECT_EQ(state_->flushed().back(), std::make_pair(file, std::string("newer")));
  EXPECT_TRUE(wal->dirty_keys().empty());
}

TEST_F(WalTest, FailedFlushStaysDirtyAndIsRetriedAtTheNextDueTick) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "");
  // Fails exactly one flush, and the counter is used up by that failure.
  state_->failures[file] = 1;
  ASSERT_TRUE(run(wal->write(file, 0, "data")));

  auto direct = run(wal->flush(file));
  ASSERT_FALSE(direct);
  EXPECT_EQ(to_string(direct.error()), "system error: service unavailable");
  // Arms one more failure so that the sweep's attempt fails too.
  state_->failures[file] = 1;
  // The write was at t0, so at 500 the entry is quiet and due.
  run(wal->sweep(t(500)));
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file});
  auto warnings = sink->events_matching("write_wal sweeper: flush failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kivo_core::write_wal");
  // The warning carries exactly two fields: the path from display_path, then the error's text.
  ASSERT_EQ(warnings[0].fields.size(), 2u);
  EXPECT_EQ(warnings[0].fields[0].first, "path");
  EXPECT_EQ(tracing::to_string(warnings[0].fields[0].second), "acme/web/f");
  EXPECT_EQ(warnings[0].fields[1].first, "err");
  EXPECT_EQ(tracing::to_string(warnings[0].fields[1].second), "system error: service unavailable");

  run(wal->sweep(t(600)));
  // There were three attempts: the direct flush, the failed one at 500, and the one at 600. A
  // system error adds no delay, so the next tick retries.
  EXPECT_EQ(state_->flushed().size(), 3u);
  EXPECT_TRUE(wal->dirty_keys().empty());
}

// A refusal that sending the content again cannot change is not retried at every tick: the
// sweep puts the entry off, 1 s after the first refusal, twice as long after each further one,
// at most a minute; the entry stays dirty throughout. Other failures keep the every-tick retry.
TEST_F(WalTest, ARefusalRetryingCannotFixIsRetriedAfterAGrowingDelay) {
  using client::StatusCode;
  // Wraps a gRPC status of the given code as the data error of a file change.
  auto refused = [](StatusCode code) {
    return ll::LlError::data(DataError::sdk(sdk_op::kModifyFile, "f", client::VcsError{client::GrpcStatus::make(code, "no")}));
  };
  struct Case {
    const char* name;
    ll::LlError error;
    bool put_off;
  };
  const std::vector<Case> cases = {
      {"resource exhausted (a request over the size limit)", refused(StatusCode::kResourceExhausted), true},
      {"out of range (the client's form of an oversized message)", refused(StatusCode::kOutOfRange), true},
      {"invalid argument", refused(StatusCode::kInvalidArgument), true},
      {"not found (the path was deleted at the service)", refused(StatusCode::kNotFound), true},
      {"failed precondition", refused(StatusCode::kFailedPrecondition), true},
      {"permission denied", refused(StatusCode::kPermissionDenied), true},
      {"unavailable", refused(StatusCode::kUnavailable), false},
      {"internal", refused(StatusCode::kInternal), false},
      {"a system error", ll::LlError::system("disk gone"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t0_ = clock_->now_steady();
    auto wal = make_wal();
    const InodeNo file = stored_file(std::string("f-") + c.name, "");
    {
      std::lock_guard lk(state_->m);
      // -1 never counts down, so every flush of this file fails with `refusals[file]`.
      state_->failures[file] = -1;
      state_->refusals.insert_or_assign(file, c.error);
    }
    ASSERT_TRUE(run(wal->write(file, 0, "data")));
    // state_ outlives each case, so only this case's file is counted.
    auto attempts = [&] {
      std::size_t n = 0;
      for (const auto& [addr, content] : state_->flushed()) n += addr == file;
      return n;
    };
    // Ticks every 100 ms; the instants at which a flush was attempted.
    auto sweep_until = [&](int end_ms, int& at) {
      std::vector<int> attempted;
      for (; at <= end_ms; at += 100) {
        advance_to(at);
        const std::size_t before = attempts();
        run(wal->sweep(t(at)));
        if (attempts() != before) attempted.push_back(at);
      }
      return attempted;
    };
    // The write happened at t0, so 500 is the first tick at which the entry is quiet.
    int at = 500;
    if (!c.put_off) {
      EXPECT_EQ(sweep_until(900, at), (std::vector<int>{500, 600, 700, 800, 900}));
      EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file});
      continue;
    }
    // The delays double from 1 s: 500, then 1500, 3500, 7500, 15500, 31500, 63500. The next delay
    // would be 64 s, so it is capped at 60 s: 123500 and 183500.
    std::vector<int> attempted = sweep_until(500 + 1000 + 2000 + 4000 + 8000 + 16000 + 32000 + 60000 + 60000, at);
    EXPECT_EQ(attempted, (std::vector<int>{500, 1500, 3500, 7500, 15500, 31500, 63500, 123500, 183500}));
    EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file}) << "never dropped";

    // Flushes asked for directly (a switch, the store at exit) are not put off.
    const std::size_t before = attempts();
    // A direct flush ignores the delay: the attempt is made and is refused.
    EXPECT_FALSE(run(wal->flush(file)));
    EXPECT_EQ(attempts(), before + 1);

    // Once the service takes the content the delay is over: a later refusal starts at 1 s again.
    {
      std::lock_guard lk(state_->m);
      // Zero means no more failures, so the next flush is taken.
      state_->failures[file] = 0;
    }
    advance_to(at);
    EXPECT_TRUE(run(wal->flush(file)));
    EXPECT_TRUE(wal->dirty_keys().empty());
    {
      std::lock_guard lk(state_->m);
      state_->failures[file] = -1;
    }
    // The loop left `at` 100 ms past its last tick, and the clock stands there, so the new write
    // is made at `written`.
    const int written = at;
    ASSERT_TRUE(run(wal->write(file, 0, "again")));
    // Quiet at written+500 and refused, the entry waits 1 s again, to written+1500. The next
    // attempt would come at written+3500, past the range.
    EXPECT_EQ(sweep_until(written + 2000, at), (std::vector<int>{written + 500, written + 1500}));
  }
}

// The delay after a refusal is for sending the same content again: new content, written after
// the refusal or while the refused flush was in flight, is stored like any write, once it has
// been quiet for the idle delay.
TEST_F(WalTest, ANewWriteEndsARefusalsDelay) {
  using client::StatusCode;
  const ll::LlError refused = ll::LlError::data(DataError::sdk(
      sdk_op::kModifyFile, "f", client::VcsError{client::GrpcStatus::make(StatusCode::kFailedPrecondition, "no")}));
  ll::WalConfig config;
  // Pushes the age limit beyond the test's length, so the age never makes an entry due.
  config.max_dirty_age = std::chrono::hours(1);  // only the idle delay and the refusals decide
  auto wal = make_wal(config);
  const InodeNo file = stored_file("f", "");
  {
    std::lock_guard lk(state_->m);
    state_->failures[file] = -1;
    state_->refusals.insert_or_assign(file, refused);
  }
  // This test has its own state_, so counting every flush counts only this file's.
  auto attempts = [&] { return state_->flushed().size(); };
  // Ticks every 100 ms from `at` to `end_ms`; the instants at which a flush was attempted.
  auto sweep_until = [&](int end_ms, int& at) {
    std::vector<int> attempted;
    for (; at <= end_ms; at += 100) {
      advance_to(at);
      const std::size_t before = attempts();
      run(wal->sweep(t(at)));
      if (attempts() != before) attempted.push_back(at);
    }
    return attempted;
  };

  ASSERT_TRUE(run(wal->write(file, 0, "v1")));
  int at = 500;
  // Refused at 0.5 s, 1.5 s, 3.5 s and 7.5 s: the next attempt of v1 would come at 15.5 s.
  ASSERT_EQ(sweep_until(8000, at), (std::vector<int>{500, 1500, 3500, 7500}));
  // The clock stands at 8000 (the last tick), so v2 is written at 8000 and becomes quiet at 8500.
  ASSERT_TRUE(run(wal->write(file, 0, "v2")));
  // v2's refusal at 8500 starts a new 1 s delay, to 9500, so nothing more is attempted up to 9000.
  ASSERT_EQ(sweep_until(9000, at), (std::vector<int>{8500})) << "v2 is due once quiet, not at 15.5 s";
  EXPECT_EQ(state_->flushed().back().second, "v2");

  // Refused again (first refusal of v2: 1 s). A write lands while that refused flush runs: the
  // content the service refused is not what the entry holds afterwards.
  state_->hold.insert(file);
  advance_to(9600);
  auto sweeping = start(wal->sweep(t(9600)));
  // This is the sixth flush: four of v1, one of v2 at 8500, and now v2 again, allowed since 9500
  // has passed.
  ASSERT_TRUE(state_->wait_started(6));
  ASSERT_TRUE(run(wal->write(file, 0, "v3")));
  state_->let_one_through();
  sweeping.get();
  state_->hold.clear();
  at = 9700;
  // v3 was written at 9600 during that flight, so it is due 500 ms later at 10'100, whatever delay
  // the refusal set.
  EXPECT_EQ(sweep_until(10'200, at), (std::vector<int>{10'100})) << "v3 is due once quiet";
  EXPECT_EQ(state_->flushed().back().second, "v3");
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{file}) << "refused content stays buffered";
}

TEST_F(WalTest, DueEntriesAreFlushedInAscendingOrderAndAFailureDoesNotStopTheRest) {
  auto wal = make_wal();
  const InodeNo low = stored_file("low", "");
  const InodeNo high = stored_file("high", "");
  ASSERT_LT(low, high);
  // Writes in the reverse of number order, so the flush order below comes from the numbers, not
  // from write order.
  ASSERT_TRUE(run(wal->write(high, 0, "h")));
  ASSERT_TRUE(run(wal->write(low, 0, "l")));
  state_->failures[low] = 1;
  run(wal->sweep(t(500)));
  // The low entry's failure comes first and the high entry is still flushed in the same sweep.
  EXPECT_EQ(state_->flushed(), (std::vector<std::pair<InodeNo, std::string>>{{low, "l"}, {high, "h"}}));
  EXPECT_EQ(wal->dirty_keys(), std::vector<InodeNo>{low});
}

TEST_F(WalTest, FlushLeavesMissingCleanAndInFlightEntriesAlone) {
  auto wal = make_wal();
  const InodeNo file = stored_file("f", "x");
  // With no entry, flush succeeds without asking the backend.
  EXPECT_TRUE(run(wal->flush(file)));
  ASSERT_TRUE(run(wal->ensure_entry(file)));
  // A clean entry likewise needs no flush.
  EXPECT_TRUE(run(wal->flush(file)));
  EXPECT_EQ(state_->flushes_started, 0u);

  state_->hold.insert(file);
  ASSERT_TRUE(run(wal->write(file, 0, "y")));
  auto first = start(wal->flush(file));
  ASSERT_TRUE(state_->wait_started(1));
  // It succeeds at once without starting a second flush, and without waiting for the first.
  EXPECT_TRUE(run(wal->flush(file))) << "returns at once while another flush runs";
  EXPECT_EQ(state_->flushes_started, 1u);
  state_->let_one_through();
  EXPECT_TRUE(first.get());
}

TEST_F(WalTest, EntriesOfOneRepositoryAreListedAndDroppedTogether) {
  auto wal = make_wal();
  const InodeNo a = stored_file("a", "");
  const InodeNo b = stored_file("b", "");
  // Another directory under number 2 stands for a second repository. Its file is added with stored
  // content and a RepoKey, but no display path.
  ll::InodeRef other_repo = ll::testing::make_child(*engine_, 2, "api", ll::InodeType::kDirectory);
  held_.push_back(ll::testing::make_child(*engine_, other_repo.addr(), "c", ll::InodeType::kFile));
  const InodeNo c = held_.back().addr();
  state_->stored[c] = WalBackend::Stored{"", client::BlobId{}, RepoKey{"acme", "api"}};
  const auto base = refcount(a);
  for (InodeNo n : {a, b, c}) ASSERT_TRUE(run(wal->write(n, 0, "z")));
  // Makes b clean, so the counts below show that removal takes clean entries along with dirty
  // ones.
  ASSERT_TRUE(run(wal->flush(b)));

  // The repository filter keeps only acme/web's dirty entries: a, but not b (clean) or c.
  EXPECT_EQ(wal->dirty_keys(RepoKey{"acme", "web"}), std::vector<InodeNo>{a});
  EXPECT_EQ(wal->dirty_keys(), (std::vector<InodeNo>{a, c}));
  // Two entries, a and b, are removed. c, in acme/api, stays.
  EXPECT_EQ(run(wal->remove_repo(RepoKey{"acme", "web"})), 2u) << "clean entries too";
  EXPECT_FALSE(wal->has_entry(a));
  EXPECT_FALSE(wal->has_entry(b));
  EXPECT_TRUE(wal->has_entry(c));
  EXPECT_EQ(refcount(a), base);
}

TEST_F(WalTest, DroppingTheBufferStoresNothingAndDeletesItsChunkFiles) {
  auto wal = make_wal();
  const std::filesystem::path dir = wal->dir();
  const InodeNo file = stored_file("f", "");
  const auto base = refcount(file);
  ASSERT_TRUE(run(wal->write(file, 0, "unsaved")));
  // The write has put data in a chunk file under the buffer's directory.
  ASSERT_TRUE(std::filesystem::exists(dir / "chunk_0.bin"));
  // Drops the only reference, which destroys the WriteWal.
  wal.reset();
  EXPECT_TRUE(state_->flushed().empty());
  // Destruction removes the whole directory, not just its chunk files, and stores nothing.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(refcount(file), base);
}

TEST_F(WalTest, ErrorForms) {
  const WalError backend = WalError::backend(ll::LlError::stale(7));
  // The debug form wraps the engine error's own debug form in Backend(...).
  EXPECT_EQ(debug_string(backend), "Backend(" + ll::debug_string(ll::LlError::stale(7)) + ")");
  // Converting a Backend error gives back the wrapped engine error unchanged.
  EXPECT_EQ(ll::debug_string(to_ll_error(backend)), ll::debug_string(ll::LlError::stale(7)));
  const WalError fault = WalError::fault("wal write: key missing on update");
  const ll::LlError as_ll = to_ll_error(fault);
  ASSERT_TRUE(as_ll.is<ll::LlError::Fault>());
  EXPECT_EQ(to_string(as_ll), to_string(fault)) << "same detail";
  // Only the prefix is checked. rfind at position 0 is a starts-with test.
  EXPECT_EQ(debug_string(fault).rfind("Fault(Internal", 0), 0u) << debug_string(fault);
}

// ---- the sweeper task

TEST_F(WalTest, SweeperFlushesOnItsOwnAndEndsOnceTheBufferIsGone) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  ll::WalConfig config;
  config.sweep_period = 10ms;
  config.idle_flush_delay = 20ms;
  auto heap = MmapHeap::create(root() / "real", 1 << 20);
  ASSERT_TRUE(heap);
  // Built directly so that it can be given no clock, unlike make_wal.
  auto wal = std::make_shared<WriteWal>(std::move(*heap), config, std::make_unique<TestBackend>(state_), nullptr);
  const InodeNo file = stored_file("f", "");
  ASSERT_TRUE(run(wal->write(file, 0, "stored by the sweeper")));

  LeakyBucket::start(wal);
  // The second start must be ignored and traced once, so that only one sweeper runs.
  LeakyBucket::start(wal);
  EXPECT_EQ(sink->events_matching("LeakyBucket::start called twice; ignoring").size(), 1u);
  // The write was never flushed by hand, so only the sweeper's own ticks can clean it.
  EXPECT_TRUE(wait_for_state([&] { return wal->dirty_keys().empty(); }));
  EXPECT_EQ(state_->flushed().size(), 1u);

  // Releases the test's reference. The sweeper's exit is then checked through its trace.
  wal.reset();
  auto ended = [&] { return !sink->events_matching("LeakyBucket: callback signalled Break, exiting").empty(); };
  EXPECT_TRUE(wait_for_state(ended));
  auto exits = sink->events_matching("LeakyBucket: callback signalled Break, exiting");
  // The exit is traced once, so the loop does not keep running or exit twice.
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].level, tracing::Level::Trace);
  EXPECT_EQ(exits[0].target, "kivo_core::leaky_bucket");
}

TEST_F(WalTest, SweeperRefusesAZeroPeriod) {
  auto wal = make_wal();
  // Run on this thread, so the panic is caught where it was thrown.
  asio::io_context here;
  std::exception_ptr failure;
  // Period 0 together with the same idle and age delays as the default case. The completion
  // handler stores whatever exception ends the task.
  asio::co_spawn(here, LeakyBucket::run(0ms, wal, 500ms, 10s), [&](std::exception_ptr e) { failure = e; });
  here.run();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const platform::Panic& p) {
    // The zero period is refused with a Panic carrying this message.
    EXPECT_EQ(p.message(), "`period` must be non-zero.");
  }
}

}  // namespace
}  // namespace kivo::core::testing
