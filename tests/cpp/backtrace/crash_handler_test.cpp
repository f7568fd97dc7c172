// The crash handler: what a fatal fault prints and how the process ends, chaining to the
// previous handler, a reporter that does not answer, faults on a worker's overflowing stack and
// inside the allocator; the panic report. Each fault runs in a death-test child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backtrace/crash_handler.hpp"
#include "backtrace/panic_report.hpp"
#include "platform/panic.hpp"
#include "platform/rt/runtime.hpp"

namespace {

using namespace kivo::backtrace;
namespace platform = kivo::platform;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's own fault handling gets in the way
#else
constexpr bool kSanitized = false;
#endif

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips each TEST_F body of this fixture under a sanitizer; the
    // PanicReport tests use plain TEST, so they still run there and do not get the NO_COLOR
    // setting below.
    if (kSanitized) GTEST_SKIP() << "fatal-signal tests do not run under a sanitizer";
    // The "threadsafe" style re-executes the test binary in the child and runs only this death
    // test there, instead of forking the current process, so the child has all the threads it
    // starts for itself rather than a copy of one thread of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain, colourless trace whatever the test runner's terminal.
    setenv("NO_COLOR", "1", 1);
  }
};

// The pointer is volatile so that the compiler cannot see that it is null.
int* volatile g_null = nullptr;

// Kept out of line so that it stays a frame of its own, whose name the first test looks for in the
// backtrace.
[[gnu::noinline]] void write_through_null_pointer() { *g_null = 1; }

// Recursion goes through this volatile pointer so that the compiler cannot turn it into a loop or
// drop it as endless; the stack-overflow test assigns it inside its task before the first call.
int (*volatile g_recurse)(int);

[[gnu::noinline]] int recurse_forever(int depth) {
  // Each level takes at least 4 KiB of stack, so a worker's stack runs out after a bounded number
  // of calls. Writing frame[0] before the call and reading it after keeps the frame alive and the
  // call out of tail position.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return g_recurse(depth + 1) + frame[0];
}

// Stands for a handler installed before ours. It uses only write and _exit, and exit code 77 lets
// a test tell that it ran apart from a death by the signal.
void exit_77(int) {
  static const char kText[] = "previous handler ran\n";
  (void)!write(2, kText, sizeof(kText) - 1);
  _exit(77);
}

// Installed before install_crash_handler, this is the previous SIGSEGV handler the crash handler
// is expected to find and chain to.
void install_exit_77_for_segv() {
  struct sigaction sa {};
  sa.sa_handler = &exit_77;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

// StartsWith means nothing may precede the banner on stderr. KilledBySignal(SIGSEGV), rather than
// an exit code, shows that the process dies of the signal that caused the fault.
TEST_F(CrashHandler, FatalFaultPrintsTheBannerFirstThenABacktraceAndDiesOfTheSameSignal) {
  EXPECT_EQ(kCrashBanner.size(), 40u);
  EXPECT_EXIT(
      {
        install_crash_handler();
        write_through_null_pointer();
      },
      ::testing::KilledBySignal(SIGSEGV),
      AllOf(StartsWith(std::string(kCrashBanner)), HasSubstr("Backtrace (most recent call first):"),
            HasSubstr("write_through_null_pointer"), HasSubstr("crash_handler_test.cpp")));
}

// std::abort raises SIGABRT through the handler: the report has to name abort, and the process
// must still end by that signal.
TEST_F(CrashHandler, AbortIsReportedAndStillEndsTheProcessWithSigabrt) {
  EXPECT_EXIT(
      {
        install_crash_handler();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), AllOf(StartsWith(std::string(kCrashBanner)), HasSubstr("abort")));
}

TEST_F(CrashHandler, AFaultInsideTheAllocatorIsReportedWithoutDeadlock) {
  // A double free of a chunk too large for the thread cache makes the allocator abort while it
  // holds its arena lock: the reporter thread must not need that lock.
  EXPECT_EXIT(
      {
        install_crash_handler();
        void* volatile keep_apart = std::malloc(64 * 1024);
        void* volatile victim = std::malloc(64 * 1024);
        void* volatile guard = std::malloc(64 * 1024);
        std::free(victim);
        std::free(victim);
        std::free(keep_apart);
        std::free(guard);
      },
      // The C library's own message comes first here.
      ::testing::KilledBySignal(SIGABRT), AllOf(HasSubstr(std::string(kCrashBanner)), HasSubstr("_int_free")));
}

// The recursion runs inside a Task driven by block_on, so the overflow happens on a runtime
// worker's stack and not on the main thread's.
TEST_F(CrashHandler, AStackOverflowOnARuntimeWorkerIsReported) {
  EXPECT_EXIT(
      {
        install_crash_handler();
        platform::rt::block_on([]() -> platform::rt::Task<int> { g_recurse = &recurse_forever;
          co_return recurse_forever(0); }());
      },
      ::testing::KilledBySignal(SIGSEGV), AllOf(StartsWith(std::string(kCrashBanner)), HasSubstr("recurse_forever")));
}

// The second callback never returns. Within the 300 ms given in the options the handler has to
// give up on it, print raw frame addresses, and still let the SIGSEGV end the process.
TEST_F(CrashHandler, AReporterThatDoesNotAnswerGivesRawAddressesAndTheFaultStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto handler = FaultHandler::attach(
            CrashCallbacks{&write_crash_banner,
                           [](const CrashContext&) -> bool {
                             for (;;) pause();  // stuck, as on a lock the faulting thread holds
                           }},
            FaultHandlerOptions{std::chrono::milliseconds(300)});
        if (!handler) std::abort();
        write_through_null_pointer();
      },
      ::testing::KilledBySignal(SIGSEGV),
      AllOf(StartsWith(std::string(kCrashBanner)), HasSubstr("raw frame addresses"), HasSubstr("  #0 0x")));
}

// Exit code 77 together with the banner shows both steps, in order: the report is printed first,
// and then the fault is passed on to exit_77.
TEST_F(CrashHandler, TheFaultGoesOnToThePreviousHandlerAfterTheReport) {
  EXPECT_EXIT(
      {
        install_exit_77_for_segv();
        install_crash_handler();
        write_through_null_pointer();
      },
      ::testing::ExitedWithCode(77),
      AllOf(StartsWith(std::string(kCrashBanner)), HasSubstr("Backtrace"), HasSubstr("previous handler ran")));
}

// The second uninstall must change nothing. After it, the fault reaches exit_77 directly, with no
// crash banner.
TEST_F(CrashHandler, UninstallRestoresThePreviousHandlerAndIsIdempotent) {
  EXPECT_EXIT(
      {
        install_exit_77_for_segv();
        install_crash_handler();
        uninstall_crash_handler();
        uninstall_crash_handler();
        write_through_null_pointer();
      },
      ::testing::ExitedWithCode(77), AllOf(Not(HasSubstr("Fatal crash")), HasSubstr("previous handler ran")));
}

// Uninstall must not put the handler it saved back over exit_77, which replaced the crash handler
// after it was installed.
TEST_F(CrashHandler, AHandlerInstalledAfterUninstallIsLeftInPlace) {
  EXPECT_EXIT(
      {
        install_crash_handler();
        install_exit_77_for_segv();  // replaces ours, like faulthandler.enable() after import
        uninstall_crash_handler();
        write_through_null_pointer();
      },
      ::testing::ExitedWithCode(77), AllOf(Not(HasSubstr("Fatal crash")), HasSubstr("previous handler ran")));
}

// This test runs in the test process itself, not in a death-test child. Resetting the first handle
// detaches it, and only then does attach succeed again.
TEST_F(CrashHandler, OnlyOneKitCanBeAttached) {
  auto first = FaultHandler::attach(CrashCallbacks{});
  ASSERT_TRUE(first.has_value());
  auto second = FaultHandler::attach(CrashCallbacks{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a fault handler is already attached");
  first->reset();
  auto third = FaultHandler::attach(CrashCallbacks{});
  EXPECT_TRUE(third.has_value());
}

// The third argument is the backtrace text. When it is empty, the report ends with the
// KIVO_BACKTRACE hint; otherwise that text follows the blank line verbatim and the hint is gone.
TEST(PanicReport, NamesMessageAndLocationAndPointsAtTheBacktraceSetting) {
  EXPECT_EQ(format_panic_report("table lost its root", "src/x.cpp:12", "", false),
            "The application panicked (crashed).\n"
            "Message:  table lost its root\n"
            "Location: src/x.cpp:12\n"
            "\n"
            "Backtrace omitted. Run with KIVO_BACKTRACE=1 to display it.\n");
  EXPECT_EQ(format_panic_report("m", "l", "Backtrace (most recent call first):\n<empty backtrace>\n", false),
            "The application panicked (crashed).\nMessage:  m\nLocation: l\n\n"
            "Backtrace (most recent call first):\n<empty backtrace>\n");
}

// The flush keeps stderr output that is already buffered out of the capture.
TEST(PanicReport, IsPrintedWhenAPanicIsBuiltWithThePrinterInstalled) {
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  unsetenv("KIVO_BACKTRACE");
  install_panic_printer();
  // Constructing the Panic is what runs the installed printer. Clearing the hook right after keeps
  // later panics in this process from printing.
  platform::Panic p("a state that cannot happen");
  platform::set_panic_hook(nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("The application panicked (crashed).\nMessage:  a state that cannot happen\n"
                              "Location: "));
  // The location is where the Panic was built, here in this file.
  EXPECT_THAT(err, HasSubstr("crash_handler_test.cpp:"));
  EXPECT_THAT(err, HasSubstr("Run with KIVO_BACKTRACE=1"));
}

TEST(PanicReport, CarriesTheBacktraceOfThePanickingCodeWhenAsked) {
  ::testing::internal::CaptureStderr();
  setenv("KIVO_BACKTRACE", "1", 1);
  // Set again because plain TEST does not run the fixture's SetUp.
  setenv("NO_COLOR", "1", 1);
  install_panic_printer();
  platform::Panic p("asked for a trace");
  platform::set_panic_hook(nullptr);
  // Unset straight away, so later tests see no backtrace request.
  unsetenv("KIVO_BACKTRACE");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Backtrace (most recent call first):"));
  // The trace must reach the test body's own frame, whose symbol carries the test's name.
  EXPECT_THAT(err, HasSubstr("CarriesTheBacktraceOfThePanickingCodeWhenAsked"));
  EXPECT_THAT(err, Not(HasSubstr("print_panic_report"))) << "the printer's own frames are summarised";
}

}  // namespace
