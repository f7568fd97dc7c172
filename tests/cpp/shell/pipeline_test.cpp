// Pipelines whose stages run together: a reader that stops ends its writer as SIGPIPE would
// (status 141), the memory a pipeline holds is bounded by its pipes rather than by what flows
// through them, and each stage keeps a subshell's state. Outputs are bash 5.2's and GNU's.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "platform/rt/asio_compat.hpp"
#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// A reader that has what it wants ends, and its writer ends at its next write.
TEST(Pipeline, AReaderThatStopsEndsAnEndlessWriter) {
  expect_like_bash({
      {"echo before; yes | grep -m1 y; echo after", "before\ny\nafter\n"},
      {"yes | awk '{print; exit}'; echo ${PIPESTATUS[@]}", "y\n141 0\n"},
      {"yes | awk 'NR==3{print NR; exit}'", "3\n"},
      {"yes | cat | head -1", "y\n"},
      {"yes | cat -n | head -n 2", "     1\ty\n     2\ty\n"},
      {"yes | head -c 16777216 | wc -c", "16777216\n"},
      {"yes | grep -n -m2 y", "1:y\n2:y\n"},
      {"yes | grep -q y; echo $?", "0\n"},
      {"yes | head -1; echo ${PIPESTATUS[@]}", "y\n141 0\n"},
      {"set -o pipefail; yes | head -1; echo $?", "y\n141\n"},
      {"! yes | head -1; echo $?", "y\n1\n"},
      {"while :; do echo y; done | head -1; echo ${PIPESTATUS[@]}", "y\n141 0\n"},
      {"for i in $(seq 100000); do echo $i; done | head -n 3; echo ${PIPESTATUS[@]}", "1\n2\n3\n141 0\n"},
      {"yes | { mapfile -n 2 a; echo ${#a[@]}; }", "2\n"},
      {"{ yes | head -n 3; } | wc -l", "3\n"},
      {"yes | { head -n 2 | tr y z; }", "z\nz\n"},
  });
}

// What flows through a pipeline is not held: a pipe holds what its reader has not taken yet.
TEST(Pipeline, MemoryIsBoundedByThePipesNotByTheStream) {
  ExecutionLimits l;
  l.max_memory_bytes = 8u << 20;
  l.max_buffer_bytes = 1u << 20;
  auto in = make(fixture({}), l);
  expect_script(*in, {"yes | head -c 100000000 | wc -c", "100000000\n"});
  expect_script(*in, {"yes \"$(printf %100s)abc\" | cat | grep -c -m 200000 abc", "200000\n"});
  expect_script(*in, {"yes \"$(printf %100s)\" | awk 'NR == 200000 { print NR; exit }'", "200000\n"});
}

// Filters that read a pipe as it comes give what they give over the whole input.
TEST(Pipeline, StreamingFiltersGiveTheWholeInputsAnswer) {
  std::string lines;
  for (int i = 1; i <= 30000; ++i) lines += "line " + std::to_string(i) + (i % 7 == 0 ? " seven" : "") + "\n";
  const std::map<std::string, std::string> files = {{"f", lines}, {"g", "a b\nc"}};
  expect_like_bash({
      {"cat f | wc", "  30000   64285  344604\n"},
      {"cat g | wc", "      1       3       5\n"},
      {"cat f | grep -c seven", "4285\n"},
      {"cat f | grep -n seven | tail -n 1", "29995:line 29995 seven\n"},
      {"cat f | cat -n | tail -n 1", " 30000\tline 30000\n"},
      {"cat f | head -n 29999 | tail -n 1", "line 29999\n"},
      {"cat f | awk 'END { print NR }'", "30000\n"},
      {"cat f g | awk '{ n += NF } END { print n }'", "64288\n"},
      {"cat f | grep -l seven", "(standard input)\n"},
      {"printf 'a\\nb\\n' | { head -n1; cat; }", "a\n"},
      {"cat g | awk '{ print NR \": \" $0 }'", "1: a b\n2: c\n"},
  }, files);
}

// Each stage runs in a subshell of its own (the last too, unless lastpipe), with the pipeline's
// statuses in PIPESTATUS.
TEST(Pipeline, StagesAreSubshells) {
  expect_like_bash({
      {"x=1; x=2 | true; echo $x", "1\n"},
      {"echo hi | read v; echo \"[$v]\"", "[]\n"},
      {"shopt -s lastpipe; echo hi | read v; echo \"[$v]\"", "[hi]\n"},
      {"f() { return 3; }; f | f | true; echo ${PIPESTATUS[@]}", "3 3 0\n"},
      {"cd /; pwd | cat; cd /tmp 2>/dev/null | true; pwd", "/\n/\n"},
      {"seq 5 | while read x; do echo \"<$x>\"; done | tail -n 2", "<4>\n<5>\n"},
      {"shopt -s lastpipe; yes | exit 3; echo not here", "", 3},
      {"{ echo out; echo err >&2; } |& cat; f() { echo a; return 1; }; f |& cat; echo ${PIPESTATUS[@]}",
       "out\nerr\na\n1 0\n"},
  });
}

// Stages start left to right, each running until it waits for its reader (or a filesystem
// call): a writer's side effects come before its reader starts, as they mostly do in bash.
TEST(Pipeline, EarlierStagesRunFirst) {
  expect_like_bash_with_stderr({
      {"{ echo a; echo b >&2; } | { cat; echo c >&2; }", "a\n", 0, "b\nc\n"},
      {"echo x > g | cat g", "x\n", 0, ""},
  });
  // So a later stage's redirection is opened once the earlier ones wait: `ls` has listed the
  // directory before list.txt is made (bash starts the stages at once, and its listing mostly
  // holds list.txt).
  expect_like_bash({{"mkdir d; cd d; ls | while read f; do echo \"$f\"; done > list.txt; cat list.txt; ls", "list.txt\n"}});
}

// With errtrace the ERR trap runs in a stage's subshell for the commands inside it, but a stage
// that is one simple command runs as that command (bash execs it): its own failure runs only the
// pipeline's trap, never one whose output would go into the pipe.
TEST(Pipeline, ErrTrapOfASimpleStageIsThePipelines) {
  expect_like_bash({
      {"set -E; trap 'echo ERR' ERR; grep nomatch f | wc -l", "0\n"},
      {"set -E; set -o pipefail; trap 'echo ERR' ERR; grep nomatch f | wc -l", "0\nERR\n", 1},
      {"set -E; trap 'echo ERR' ERR; false | wc -l", "0\n"},
      {"set -E; trap 'echo ERR' ERR; echo | false; echo $?", "ERR\n1\n"},
      {"set -E; trap 'echo ERR' ERR; shopt -s lastpipe; echo | false; echo $?", "ERR\nERR\n1\n"},
      {"set -E; trap 'echo ERR' ERR; { false; } | cat", "ERR\n"},
      {"set -E; trap 'echo ERR' ERR; (( 0 )) | wc -l", "1\n"},
  }, {{"f", "a\n"}});
}

// A producer without end into a reader that never stops runs until the run's time is up, as in
// bash (into a reader that gathers it whole, it meets the buffer limit: limits_test.cpp).
TEST(Pipeline, AnEndlessStreamIntoAReaderThatNeverStopsEndsAtTheTimeout) {
  ExecutionLimits brief;
  brief.timeout = std::chrono::milliseconds(200);
  for (const char* script : {"yes | wc -l", "yes | grep -c y", "yes | cat | awk 'END { print NR }'"}) {
    auto in = make(fixture({}), brief);
    expect_limit(run(*in, script), "execution timeout exceeded (200ms)", script);
  }
}

// A limit met in any stage ends the run with its error; the stages waiting meanwhile end too,
// and the interpreter is usable afterwards.
TEST(Pipeline, ALimitInAnyStageEndsTheRun) {
  ExecutionLimits l;
  l.max_loop_iterations = 1000;
  for (const char* script : {"yes | while :; do :; done", "f() { local v=1; while :; do :; done | cat; }; f",
                             "yes | { while :; do :; done; } | cat", "f() { local v=1; yes | { while :; do :; done; } | cat; }; f"}) {
    auto in = make(fixture({}), l);
    expect_limit(run(*in, script), "maximum loop iterations exceeded (1000)", script);
    expect_script(*in, {"echo ${v:-clean}; yes | head -n 1", "clean\ny\n"});
  }
}

// Suspends on every read so that a run can be cancelled while a stage waits; cancels on the
// 3rd read.
class SuspendingFs : public MemoryFs {
 public:
  std::function<void()> on_third_read;
  int reads = 0;
  FsTask<SharedBytes> read_file(std::string p) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (++reads == 3 && on_third_read) on_third_read();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await MemoryFs::read_file(std::move(p));
  }
};

TEST(Pipeline, ACancelledRunEndsItsStagesAndLeavesAUsableInstance) {
  auto fs = std::make_shared<SuspendingFs>();
  ASSERT_TRUE(fs->put_file("/f", "x\n"));
  ExecutionLimits l;
  l.max_loop_iterations = UINT64_MAX;
  l.max_commands = UINT64_MAX;
  auto in = make(fs, l);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  fs->on_third_read = [&] { cancel.emit(asio::cancellation_type::terminal); };
  std::optional<Result<RunOutput>> result;
  bool threw = false;
  asio::co_spawn(ctx, in->exec("f() { local v=1; while read x < /f; do echo $x; done | cat; }; f"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<RunOutput> r) {
                   if (e) threw = true;
                   else result = std::move(r);
                 }));
  ctx.run();
  ASSERT_FALSE(threw);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::Cancelled);
  fs->on_third_read = nullptr;
  auto r = run(*in, "echo ${v:-no local left}; read y < /f; echo $y | cat");
  EXPECT_EQ(r.out, "no local left\nx\n");
}

// A filesystem call that never returns in a stage still ends at the execution timeout.
class HangingFs : public MemoryFs {
 public:
  FsTask<SharedBytes> read_file(std::string p) override {
    if (p == "/hang") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await MemoryFs::read_file(std::move(p));
  }
};

TEST(Pipeline, TimeoutCoversAStagesFilesystemWait) {
  auto fs = std::make_shared<HangingFs>();
  ASSERT_TRUE(fs->put_file("/hang", "x"));
  ASSERT_TRUE(fs->put_file("/ok", "fine\n"));
  ExecutionLimits l;
  l.timeout = std::chrono::milliseconds(50);
  auto in = make(fs, l);
  for (const char* script : {"f() { local v=1; cat /hang | cat; }; f", "f() { local v=1; yes | cat /hang; }; f"}) {
    auto r = run(*in, script);
    ASSERT_TRUE(r.error) << script;
    EXPECT_EQ(r.error->message, "execution timeout exceeded (50ms)") << script;
    r = run(*in, "echo ${v:-clean}; cat /ok | cat");
    EXPECT_EQ(r.out, "clean\nfine\n") << script;
  }
}

// A filesystem whose reads start work of their own on the reader's executor that goes on after
// the read (as a cache's fetch that others may join does): it waits at a gate the test opens,
// then finishes in steps through that executor.
class BackgroundFs : public MemoryFs {
 public:
  std::promise<void> finished;
  std::shared_ptr<asio::steady_timer> gate;
  FsTask<SharedBytes> read_file(std::string p) override {
    if (p == "/f") {
      auto ex = co_await asio::this_coro::executor;
      gate = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
      asio::co_spawn(ex, background(gate), asio::detached);
    }
    co_return co_await MemoryFs::read_file(std::move(p));
  }
  // Opens the gate (on the gate's own executor, as a timer wants).
  void open_gate() {
    auto g = gate;
    asio::post(g->get_executor(), [g] { g->cancel(); });
  }

 private:
  asio::awaitable<void> background(std::shared_ptr<asio::steady_timer> g) {
    co_await g->async_wait(platform::rt::compat::as_tuple(asio::use_awaitable));
    for (int step = 0; step < 10; ++step) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    finished.set_value();
  }
};

// Work a stage started that outlives it goes on after the stage and its pipeline ended.
TEST(Pipeline, WorkAStageStartedGoesOnAfterIt) {
  for (const char* script : {"cat /f | true", "cat /f | head -c 1", "{ cat /f | true; } | cat"}) {
    auto fs = std::make_shared<BackgroundFs>();
    ASSERT_TRUE(fs->put_file("/f", "x\n"));
    auto in = make(fs);
    std::future<void> finished = fs->finished.get_future();
    auto r = run(*in, script);
    ASSERT_FALSE(r.error) << script;
    fs->open_gate();
    // a bound only for a broken build: the work goes on at once
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready) << script;
  }
}

TEST(Pipeline, AnAbandonedRunLeavesAUsableInstance) {
  auto fs = std::make_shared<SuspendingFs>();
  ASSERT_TRUE(fs->put_file("/f", "x\n"));
  auto in = make(fs);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, in->exec("f() { local v=1; yes | { read x < /f; read x < /f; }; }; f"), asio::detached);
    while (fs->reads == 0) ctx.run_one();  // start the run, then drop it where its last stage waits

  }
  auto r = run(*in, "echo ${v:-clean}; yes | head -n 1");
  EXPECT_EQ(r.out, "clean\ny\n");
}

}  // namespace
}  // namespace kivo::shell::testing
