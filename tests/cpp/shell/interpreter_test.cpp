/*
 * Drives the shell interpreter end to end. Each test builds an instance with make, optionally over
 * a MemoryFs or a subclass of it and with ExecutionLimits. It runs scripts through run,
 * expect_script or exec_streaming and checks stdout, stderr, exit status and the Error that ended
 * the run. The filesystem subclasses below inject failures, suspensions, hangs and held writes, so
 * that IO errors, timeouts and cancellation can be triggered at chosen points. Several tests then
 * run a second script on the same instance, relying on it to keep shell state between runs and to
 * drop a failed or cancelled run's locals.
 */
#include "shell/interpreter.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "script_table.hpp"

namespace kivo::shell {
namespace {

using platform::rt::block_on;

using testing::make;
using testing::run;
using testing::ScriptCase;
using testing::expect_script;

// Checks the default limit values, and that a fresh instance starts in /home/user with both PWD
// and HOME set to that directory.
TEST(Interpreter, BuilderDefaults) {
  ExecutionLimits d;
  EXPECT_EQ(d.timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.parser_timeout, std::chrono::seconds(5));
  EXPECT_EQ(d.max_commands, 10000u);
  auto in = make();
  EXPECT_EQ(in->cwd(), "/home/user");
  auto r = run(*in, "echo $PWD $HOME");
  EXPECT_EQ(r.out, "/home/user /home/user\n");
}

// Expansion happens in bash's order: brace, tilde, parameter/command/arithmetic, splitting,
// globbing, quote removal.
TEST(Interpreter, ExpansionOrder) {
  // One MemoryFs serves every case and no case writes to it, so each fresh interpreter sees the
  // same three files in its default cwd. The a* and b* globs match against these files.
  auto fs = std::make_shared<MemoryFs>();
  ASSERT_TRUE(fs->put_file("/home/user/a1", ""));
  ASSERT_TRUE(fs->put_file("/home/user/a2", ""));
  ASSERT_TRUE(fs->put_file("/home/user/b 1", ""));
  // Worked example for the parameter case, with x=abcabc: # drops the shortest prefix up to a b
  // ("cabc"), ## the longest ("c"), % the shortest suffix from a b ("abca") and %% the longest
  // ("a"). In the arithmetic case, 2**10 + 7%3 = 1024 + 1 = 1025, (1<<4)|1 = 17, and -7/2
  // truncates toward zero to -3.
  const ScriptCase cases[] = {
      {"x='1 2'; printf '[%s]' $x; echo", "[1][2]\n"},
      {"x='1 2'; printf '[%s]' \"$x\"; echo", "[1 2]\n"},
      {"echo {a,b}{1,2}", "a1 a2 b1 b2\n"},
      {"x=a; echo {$x,b}", "a b\n"},                       // brace before parameter
      {"x='{a,b}'; echo $x", "{a,b}\n"},                   // no brace expansion of results
      {"echo a*", "a1 a2\n"},                              // globbing
      {"p='a*'; echo $p \"$p\"", "a1 a2 a*\n"},            // glob after expansion, not when quoted
      {"echo 'a*' a\\*", "a* a*\n"},
      {"echo b*", "b 1\n"},                                 // a glob result is not split again
      {"echo ~ ~/x", "/home/user /home/user/x\n"},
      {"x=~; echo $x", "/home/user\n"},
      {"echo \"~\"", "~\n"},
      {"IFS=:; x=a:b::c; printf '[%s]' $x; echo", "[a][b][][c]\n"},
      {"set -- 'a b' c; printf '[%s]' \"$@\"; printf '<%s>' \"$*\"; echo", "[a b][c]<a b c>\n"},
      {"x=abcabc; echo ${x#*b} ${x##*b} ${x%b*} ${x%%b*} ${x/b/X} ${x//b/X} ${#x} ${x:1:3} ${x^^}",
       "cabc c abca a aXcabc aXcaXc 6 bca ABCABC\n"},
      {"unset u; echo ${u:-d} ${u-e} ${u:+no}x; echo ${u:=set} $u", "d e x\nset set\n"},
      {"echo $((2 ** 10 + 7 % 3)) $(( (1 << 4) | 1 )) $((-7 / 2))", "1025 17 -3\n"},
      {"echo $(echo a; echo b) \"$(printf 'x\\n\\n')\"", "a b x\n"},
      {"a=(x 'y z'); echo ${#a[@]} ${a[1]}; declare -A m=([k]=v); echo ${m[k]}", "2 y z\nv\n"},
      {"echo $'a\\tb' \"a\\tb\"", "a\tb a\\tb\n"},
  };
  // A fresh interpreter per case keeps settings such as IFS or set -- from leaking into later
  // cases.
  for (const ScriptCase& c : cases) {
    auto in = make(fs);
    expect_script(*in, c);
  }
}

TEST(Interpreter, ControlFlowAndOptions) {
  // The third field is the expected status of the whole run. set -e ends the run with the failing
  // command's status, but not for failures inside a || list or an if condition. set -u on an unset
  // name ends the run with 127.
  const ScriptCase cases[] = {
      {"false; echo $?; true && echo y || echo n", "1\ny\n", 0},
      {"set -e; false; echo unreachable", "", 1},
      {"set -e; false || true; if false; then :; fi; echo reached", "reached\n", 0},
      {"set -u; echo $nope; echo after", "", 127},
      {"set -o pipefail; false | true; echo $?", "1\n", 0},
      {"for i in 1 2 3; do [ $i = 2 ] && continue; echo $i; done", "1\n3\n", 0},
      {"f() { local x=in; echo $x; return 3; }; x=out; f; echo $? $x", "in\n3 out\n", 0},
      {"case abc in a*) echo A;; *) echo other;; esac", "A\n", 0},
      {"i=0; while ((i < 3)); do ((i++)); done; echo $i", "3\n", 0},
      {"nosuchcommand", "", 127},
      {"exit 42", "", 42},
      {"trap 'echo bye' EXIT; echo hi", "hi\nbye\n", 0},
      {"echo hi | { read x; echo got $x; }", "got hi\n", 0},
      {"( exit 3 ); echo $?", "3\n", 0},
  };
  for (const ScriptCase& c : cases) {
    auto in = make();
    expect_script(*in, c);
  }
  auto in = make();
  auto r = run(*in, "nosuchcommand");
  EXPECT_EQ(r.err, "bash: line 1: nosuchcommand: command not found\n");
}

// pipefail has no letter in $-, so it is checked with [[ -o ]] instead. hBc is what the instance
// reports for $- on the second run.
TEST(Interpreter, StatePersistsBetweenRuns) {
  auto fs = std::make_shared<MemoryFs>();
  ASSERT_TRUE(fs->put_dir("/work"));
  auto in = make(fs);
  // The first run must succeed outright, or the second run's checks would be testing a
  // half-applied state.
  EXPECT_EQ(run(*in, "x=1; f() { echo f$1; }; cd /work; set -o pipefail").status, 0);
  auto r = run(*in, "echo $x; f 2; pwd; echo $-; [[ -o pipefail ]] && echo pf");
  EXPECT_EQ(r.out, "1\nf2\n/work\nhBc\npf\n");
  EXPECT_EQ(in->cwd(), "/work");
}

TEST(Interpreter, RedirectionsReachTheFilesystem) {
  auto fs = std::make_shared<MemoryFs>();
  ASSERT_TRUE(fs->put_dir("/home/user"));
  auto in = make(fs);
  // The relative f resolves against /home/user. In the err command, redirections apply left to
  // right: stderr becomes the pipe, stdout goes to /dev/null, then stdout is made a copy of
  // stderr, which is the pipe. So "err" is consumed by read x and never reaches the captured
  // output. read l < f takes only the first line, "one".
  auto r = run(*in, "echo one > f; echo two >> f; echo err 2>&1 >/dev/null 1>&2 | read x; read l < f; echo $l;"
                    " cat_in() { while read -r line; do echo \"<$line>\"; done; }; cat_in < /home/user/f");
  EXPECT_EQ(r.out, "one\n<one>\n<two>\n");
  EXPECT_EQ(fs->get_file("/home/user/f"), "one\ntwo\n");
  // Each failed redirection or cd sets $? to 1 and the script goes on. The last command's failure
  // becomes the run's status.
  r = run(*in, "echo x > /missing/dir/f; echo $?; cd /nowhere; echo $?; echo y > /home/user");
  EXPECT_EQ(r.out, "1\n1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/missing/dir/f: No such file or directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cd: /nowhere: No such file or directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/home/user: Is a directory"), std::string::npos) << r.err;
  // A failed redirection creates neither the file nor its missing parent directories.
  EXPECT_FALSE(fs->get_file("/missing/dir/f").has_value());
  // The delimiter is unquoted, so $((1+1)) expands to 2 and \$ leaves a literal $. read -r then
  // strips the leading blanks with the default IFS, which gives "[$x]".
  r = run(*in, "while read -r l; do echo \"[$l]\"; done <<EOF\nhello $((1+1))\n  \\$x\nEOF\n");
  EXPECT_EQ(r.out, "[hello 2]\n[$x]\n");
}

TEST(Interpreter, LimitsEndTheRunWithTheirTexts) {
  struct Case {
    const char* script;
    ExecutionLimits limits;
    const char* text;
  };
  ExecutionLimits commands;
  commands.max_commands = 50;
  ExecutionLimits loops;
  loops.max_loop_iterations = 10;
  ExecutionLimits depth;
  depth.max_function_depth = 20;
  ExecutionLimits timeout;
  timeout.timeout = std::chrono::milliseconds(20);
  // The other counters are lifted so that the 20 ms deadline, not the command or loop count, is
  // what ends the endless loop.
  timeout.max_commands = UINT64_MAX;
  timeout.max_loop_iterations = UINT64_MAX;
  ExecutionLimits parse;
  parse.max_parse_depth = 10;
  ExecutionLimits zero;
  // A zero timeout ends the run before its first command. The message prints this duration as 0s,
  // while 20 ms prints as 20ms.
  zero.timeout = std::chrono::nanoseconds(0);
  Case cases[] = {
      {"while true; do :; done", commands, "maximum command count exceeded (50)"},
      {"for ((;;)); do :; done", loops, "maximum loop iterations exceeded (10)"},
      {"f() { f; }; f", depth, "maximum function call depth exceeded (20)"},
      {"while :; do :; done", timeout, "execution timeout exceeded (20ms)"},
      {"echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo x))))))))))", parse,
       "maximum parser nesting depth exceeded (10)"},
      {"echo never", zero, "execution timeout exceeded (0s)"},
  };
  for (auto& c : cases) {
    auto in = make(nullptr, c.limits);
    auto r = run(*in, c.script);
    ASSERT_TRUE(r.error) << c.script;
    EXPECT_EQ(r.error->kind, ErrorKind::Limit);
    EXPECT_EQ(r.error->message, c.text);
    // to_string puts the fixed "bash resource limit exceeded: " prefix before the limit's own
    // message.
    EXPECT_EQ(r.error->to_string(), std::string("bash resource limit exceeded: ") + c.text);
    // the instance stays usable
    if (c.limits.timeout > std::chrono::nanoseconds::zero()) {
      // Zero-timeout limits are skipped here, since the echo would hit the deadline itself, as the
      // "echo never" case shows.
      EXPECT_EQ(run(*in, "echo ok").out, "ok\n");
    }
  }
}

TEST(Interpreter, OutputCapLimitsOnlyTheCapture) {
  ExecutionLimits l;
  l.max_output_bytes = 100;
  auto in = make(nullptr, l);
  std::string streamed;
  // Eighty lines of six or seven bytes each, so the stream carries well over 200 bytes while the
  // capture stops at exactly 100. Comparing the two shows the capture keeps the head of the
  // output, not its tail.
  auto r = block_on(in->exec_streaming("for i in $(seq 1 50) 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
                                       "21 22 23 24 25 26 27 28 29 30; do echo line$i; done",
                                       [&](std::string_view o, std::string_view) { streamed += o; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 100u);
  EXPECT_GT(streamed.size(), 200u);
  EXPECT_EQ(streamed.substr(0, 100), r->stdout_text);
}

TEST(Interpreter, StreamedOutputBoundEndsTheRunAndStopsTheStream) {
  ExecutionLimits l;
  l.max_streamed_output_bytes = 1000;
  auto in = make(nullptr, l);
  std::string streamed;
  // Both streams count; the piece that would pass the bound is not handed over.
  auto r = block_on(in->exec_streaming("for i in $(seq 1 400); do echo out$i; echo err$i >&2; done; echo never",
                                       [&](std::string_view o, std::string_view e) {
                                         streamed += o;
                                         streamed += e;
                                       }));
  // Passing the streamed bound makes the whole run an error, so no RunOutput is returned.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Limit);
  EXPECT_EQ(r.error().to_string(), "bash resource limit exceeded: maximum output exceeded (1000 bytes)");
  EXPECT_LE(streamed.size(), 1000u);
  // No piece is longer than seven bytes ("err400\n"), so a dropped piece leaves at most six bytes
  // of the bound unused, which is why more than 990 bytes must arrive.
  EXPECT_GT(streamed.size(), 990u);
  EXPECT_EQ(streamed.find("never"), std::string::npos);

  // Output exactly at the bound is a result; the bound is per run.
  auto exact = block_on(in->exec_streaming("printf '%01000d' 0", [](std::string_view, std::string_view) {}));
  ASSERT_TRUE(exact) << exact.error().to_string();
  // A second 1000-byte run on the same instance succeeds, so the streamed count restarts with each
  // run.
  auto again = block_on(in->exec_streaming("printf '%01000d' 0", [](std::string_view, std::string_view) {}));
  EXPECT_TRUE(again);
  // Without a callback nothing is streamed, so nothing is bounded but the capture.
  EXPECT_TRUE(block_on(in->exec("printf '%02000d' 0")));
}

// The callback gets stdout and stderr pieces in separate arguments, and each keeps its own order.
TEST(Interpreter, StreamingSeparatesTheStreams) {
  auto in = make();
  std::string out, err;
  auto r = block_on(in->exec_streaming("echo a; echo b >&2; echo c",
                                       [&](std::string_view o, std::string_view e) {
                                         out += o;
                                         err += e;
                                       }));
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "a\nc\n");
  EXPECT_EQ(err, "b\n");
}

TEST(Interpreter, ErrorKindsThatEndARun) {
  auto in = make();
  // The error points at "then", which starts in column 4 (counted from 1) of "if then".
  auto r = run(*in, "if then");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Parse);
  EXPECT_EQ(r.error->to_string(), "parse error at line 1, column 4: syntax error near unexpected token `then'");
  // curl has no network here, and the failure ends the run as a Network error rather than as a
  // nonzero status.
  r = run(*in, "curl http://example.com");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Network);
  EXPECT_EQ(r.error->to_string(), "network error: curl: network access is not available");

  // Most kinds put a fixed prefix before their message. The IO error shows its message alone, and
  // cancelled has one fixed text.
  struct Text {
    Error e;
    const char* text;
  } texts[] = {
      {Error::execution("boom"), "execution error: boom"},
      {Error::io_error(IoErrorKind::NotFound, "not found: /x"), "not found: /x"},
      {Error::limit("maximum command count exceeded (3)"), "bash resource limit exceeded: maximum command count exceeded (3)"},
      {Error::network("n"), "network error: n"},
      {Error::regex("r"), "regex error: r"},
      {Error::cancelled(), "bash execution cancelled"},
      {Error::internal("i"), "internal error: i"},
      {Error::parse("m"), "parse error: m"},
  };
  for (auto& t : texts) EXPECT_EQ(t.e.to_string(), t.text);
}

// Inputs built to exhaust the stack or the clock end in an error or a plain result, never a crash.
TEST(Interpreter, HostileScriptsStayBounded) {
  // The chain has 20001 terms. The arithmetic evaluator refuses it on stderr with status 1, and it
  // does not become a run-ending error.
  std::string chain = "echo $((";
  for (int i = 0; i < 20000; ++i) chain += "1+";
  chain += "1))";
  auto in = make();
  auto r = run(*in, chain);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("expression too complex"), std::string::npos);

  // x is 5000 zeros. The pattern needs a trailing 1, so the extglob match must backtrack and fail,
  // leaving $? at 1, within bounds.
  r = run(*in, "x=$(printf '%05000d' 0); [[ $x == +(0)+(0)1 ]]; echo $?; echo ${x//+(0)/y} | wc -c");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out.substr(0, 2), "1\n");

  std::string braces = "echo ";
  for (int i = 0; i < 2000; ++i) braces += "{a,b}";
  // Two thousand {a,b} groups would name 2^2000 words. The run must still end without a run-ending
  // error.
  r = run(*in, braces + " | wc -l");
  ASSERT_FALSE(r.error) << r.error->to_string();

  // Unbounded recursion is stopped by the default function depth limit.
  r = run(*in, "f() { f; }; f");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Limit);

  // A regex over a long subject must not recurse per character (std::regex would overflow the
  // stack here and kill the process).
  r = run(*in, "x=a; for i in $(seq 17); do x=$x$x; done; [[ $x =~ ^(a|b)*$ ]] && echo ${#x} ${#BASH_REMATCH[1]}");
  // Doubling a seventeen times gives 2^17 = 131072 characters. BASH_REMATCH[1] holds only the
  // group's last repetition, a single character.
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "131072 1\n");
}

// A filesystem whose every operation fails with one kind.
class FailingFs : public MemoryFs {
 public:
  explicit FailingFs(IoErrorKind kind) : kind_(kind) {}
  // Only these four calls are overridden. Each completes as an Error made by fail, without
  // touching the stored tree, while the rest of MemoryFs is inherited unchanged.
  FsTask<SharedBytes> read_file(std::string p) override { co_return Unexpected(fail(p)); }
  FsTask<void> write_file(std::string p, std::string) override { co_return Unexpected(fail(p)); }
  FsTask<void> append_file(std::string p, std::string) override { co_return Unexpected(fail(p)); }
  FsTask<std::vector<DirEntry>> read_dir(std::string p) override { co_return Unexpected(fail(p)); }

 private:
  // The kind chosen by the test is what the interpreter must turn into bash's message text.
  Error fail(const std::string& p) { return Error::io_error(kind_, "injected failure: " + p); }
  IoErrorKind kind_;
};

TEST(Interpreter, FilesystemFailuresAreReportedLikeBash) {
  struct Case {
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {IoErrorKind::NotFound, "No such file or directory"},
      {IoErrorKind::AlreadyExists, "File exists"},
      {IoErrorKind::NotADirectory, "Not a directory"},
      {IoErrorKind::IsADirectory, "Is a directory"},
      {IoErrorKind::InvalidInput, "Invalid argument"},
      {IoErrorKind::InvalidData, "Invalid data"},
      {IoErrorKind::Unsupported, "Operation not supported"},
      {IoErrorKind::PermissionDenied, "Permission denied"},
      {IoErrorKind::ReadOnlyFilesystem, "Read-only file system"},
      {IoErrorKind::Other, "Input/output error"},
  };
  for (auto& c : cases) {
    auto fs = std::make_shared<FailingFs>(c.kind);
    auto in = make(fs);
    // Each of the four commands fails with status 1 and the script continues, so every kind yields
    // four s=1 lines.
    auto r = run(*in, "read x < /in; echo s=$?; echo y > /out; echo s=$?; cd /d; echo s=$?; source /s; echo s=$?");
    ASSERT_FALSE(r.error) << r.error->to_string();
    // io_error_kind_name labels a failure with the kind that produced it.
    EXPECT_EQ(r.out, "s=1\ns=1\ns=1\ns=1\n") << io_error_kind_name(c.kind);
    // a directory opens for reading, as in bash: the read is what fails
    const std::string in_text = c.kind == IoErrorKind::IsADirectory ? "bash: line 1: read: read error: 0: Is a directory\n"
                                                                    : std::string("bash: line 1: /in: ") + c.text + "\n";
    // Each text must show up somewhere in stderr, whatever order and extra lines surround it.
    EXPECT_NE(r.err.find(in_text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("/out: ") + c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("cd: /d: ") + c.text), std::string::npos) << r.err;
  }
}

// Suspends on every read so that a run can be cancelled in the middle; cancels on the 3rd read.
class SuspendingFs : public MemoryFs {
 public:
  std::function<void()> on_third_read;
  int reads = 0;
  FsTask<SharedBytes> read_file(std::string p) override {
    // The posts suspend the read before and after the count, so a cancellation emitted on the
    // third read is seen while that read is still in flight.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (++reads == 3 && on_third_read) on_third_read();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await MemoryFs::read_file(std::move(p));
  }
};

TEST(Interpreter, CancelledRunLeavesAUsableInstance) {
  auto fs = std::make_shared<SuspendingFs>();
  ASSERT_TRUE(fs->put_file("/f", "x\n"));
  ExecutionLimits l;
  l.max_loop_iterations = UINT64_MAX;
  l.max_commands = UINT64_MAX;
  auto in = make(fs, l);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  // A terminal cancellation is emitted from inside the third read call.
  fs->on_third_read = [&] { cancel.emit(asio::cancellation_type::terminal); };
  std::optional<Result<RunOutput>> result;
  bool threw = false;
  // read reopens /f on each pass and always gets "x", so the loop never ends by itself. With the
  // limits lifted, cancellation is the only way out.
  asio::co_spawn(ctx, in->exec("f() { local v=1; while read x < /f; do echo $x; done; }; f"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<RunOutput> r) {
                   // An exception reaching the handler would mean cancellation escaped as a throw
                   // instead of a Cancelled result.
                   if (e) threw = true;
                   else result = std::move(r);
                 }));
  ctx.run();
  ASSERT_FALSE(threw);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(result->error().to_string(), "bash execution cancelled");
  // Cleared so that the following run's reads do not emit a signal nobody listens to any more.
  fs->on_third_read = nullptr;
  // v was local to the interrupted f, so an empty v shows its frame was popped, and the read shows
  // the filesystem still works.
  auto r = run(*in, "echo ${v:-no local left}; read y < /f; echo $y");
  EXPECT_EQ(r.out, "no local left\nx\n");
}

// A filesystem call that never returns still ends at the execution timeout.
class HangingFs : public MemoryFs {
 public:
  FsTask<SharedBytes> read_file(std::string p) override {
    if (p == "/hang") {
      // Only /hang waits an hour on a timer. Every other path goes straight to MemoryFs.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await MemoryFs::read_file(std::move(p));
  }
};

TEST(Interpreter, TimeoutCoversFilesystemWaits) {
  auto fs = std::make_shared<HangingFs>();
  ASSERT_TRUE(fs->put_file("/hang", "x"));
  ASSERT_TRUE(fs->put_file("/ok", "fine\n"));
  ExecutionLimits l;
  // The 50 ms deadline must end the run while the timer wait for /hang is still pending.
  l.timeout = std::chrono::milliseconds(50);
  auto in = make(fs, l);
  auto r = run(*in, "f() { local v=1; read x < /hang; }; f");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Limit);
  EXPECT_EQ(r.error->message, "execution timeout exceeded (50ms)");
  // The timed-out run left neither f's local v nor a stuck filesystem behind.
  r = run(*in, "echo ${v:-clean}; read y < /ok; echo $y");
  EXPECT_EQ(r.out, "clean\nfine\n");
}

// A filesystem that holds writes back (as the service's write buffer does), counting the times
// it is asked to store them.
class HoldingHangingFs : public HangingFs {
 public:
  // Reporting that writes are held is what leads the interpreter to call store_writes.
  bool holds_writes() const override { return true; }
  asio::awaitable<std::vector<UnstoredWrite>> store_writes() override {
    // Counts each request. The empty list it returns leaves nothing to report.
    ++stores;
    co_return std::vector<UnstoredWrite>{};
  }
  int stores = 0;
};

// A run cancelled while a filesystem call waits ends as a cancellation, not an exception (the
// caller would take one for a crash), and first asks the filesystem to store what it holds.
TEST(Interpreter, CancelledWhileAFilesystemCallWaitsEndsAsACancellation) {
  auto fs = std::make_shared<HoldingHangingFs>();
  ASSERT_TRUE(fs->put_file("/hang", "x"));
  ASSERT_TRUE(fs->put_file("/ok", "fine\n"));
  auto in = make(fs);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::exception_ptr thrown;
  std::optional<Result<RunOutput>> result;
  asio::co_spawn(ctx, in->exec("echo a > /w; f() { local v=1; read x < /hang; }; f"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<RunOutput> r) {
                   thrown = e;
                   if (!e) result = std::move(r);
                 }));
  // poll runs ready work without blocking. The hour-long timer is not ready, so control returns
  // with the run parked on /hang.
  ctx.poll();  // the run reaches the read that hangs
  ASSERT_FALSE(result.has_value());
  ASSERT_FALSE(thrown);
  // Stores asked for before the cancel, for example after the echo to /w, are excluded from the
  // later check.
  const int stores_before_cancel = fs->stores;
  cancel.emit(asio::cancellation_type::terminal);
  // run returns only once the pending hour-long wait has been abandoned, so this call finishes
  // only if the cancel reached the waiting read.
  ctx.run();
  if (thrown) {
    try {
      // Rethrown only to put the exception's what() text into the failure message.
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      FAIL() << "the cancelled run threw: " << e.what();
    }
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::Cancelled);
  EXPECT_GT(fs->stores, stores_before_cancel) << "the held writes were not asked to be stored";
  // cat /w shows the write made before the cancel is still there.
  auto r = run(*in, "echo ${v:-clean}; read y < /ok; echo $y; cat /w");
  EXPECT_EQ(r.out, "clean\nfine\na\n");
}

TEST(Interpreter, AbandonedRunLeavesAUsableInstance) {
  auto fs = std::make_shared<SuspendingFs>();
  ASSERT_TRUE(fs->put_file("/f", "x\n"));
  auto in = make(fs);
  {
    asio::io_context ctx;
    // Detached, so no handler sees the result. The run is reclaimed with the io_context when the
    // scope ends.
    asio::co_spawn(ctx, in->exec("f() { local v=1; read x < /f; read x < /f; }; f"), asio::detached);
    ctx.run_one();  // start the run, then drop it at its first suspension
  }
  // Even a run dropped mid-function leaves no local v behind.
  auto r = run(*in, "echo ${v:-clean}");
  EXPECT_EQ(r.out, "clean\n");
}

}  // namespace
}  // namespace kivo::shell
