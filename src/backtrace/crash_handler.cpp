#include "backtrace/crash_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backtrace/panic_report.hpp"
#include "backtrace/trace.hpp"
#include "platform/os/signal_stack.hpp"
#include "platform/panic.hpp"

namespace kivo::backtrace {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr std::size_t kMaxFrames = 256;

enum ReportState : int { kIdle = 0, kReporting = 1, kReported = 2 };

// Everything the signal handler reads lives here, in static storage, written only by attach and
// detach (under g_attach_mutex) and by the one thread that wins the report.
struct Kit {
  std::atomic<bool> attached{false};
  std::atomic<bool> active{false};
  CrashCallbacks callbacks;
  int request_write = -1, request_read = -1;  // faulting thread -> reporter
  int reply_write = -1, reply_read = -1;      // reporter -> faulting thread
  pid_t owner_pid = 0;                         // a forked child has no reporter thread
  std::atomic<pid_t> reporter_tid{0};
  int timeout_ms = 0;
  // Kept after detach: a handler installed after ours may still chain to ours.
  struct sigaction previous[NSIG];
  std::atomic<int> state{kIdle};
  // The fault being reported.
  int signal = 0;
  int code = 0;
  void* address = nullptr;
  void* frames[kMaxFrames];
  std::size_t frame_count = 0;
};

Kit g_kit;
std::mutex g_attach_mutex;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::uintptr_t faulting_pc(void* ucontext) {
  if (ucontext == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#else
  return 0;
#endif
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waits for the reporter's answer; false when it did not come in time.
bool wait_for_reporter() {
  const std::int64_t deadline = now_ms() + g_kit.timeout_ms;
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{g_kit.reply_read, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char answer;
    return read(g_kit.reply_read, &answer, 1) == 1;
  }
}

// "  #<n> 0x<hex>" per frame, without the allocator or stdio.
void write_raw_frames() {
  static constexpr char kNote[] = "(backtrace symbols unavailable; raw frame addresses follow)\n";
  write_all(2, std::string_view(kNote, sizeof(kNote) - 1));
  for (std::size_t i = 0; i < g_kit.frame_count; ++i) {
    char line[64];
    std::size_t n = 0;
    line[n++] = ' ';
    line[n++] = ' ';
    line[n++] = '#';
    char digits[24];
    std::size_t d = 0;
    std::size_t v = i;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = ' ';
    line[n++] = '0';
    line[n++] = 'x';
    auto addr = reinterpret_cast<std::uintptr_t>(g_kit.frames[i]);
    bool started = false;
    for (int shift = static_cast<int>(sizeof(addr) * 8) - 4; shift >= 0; shift -= 4) {
      unsigned nibble = (addr >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        started = true;
        line[n++] = "0123456789abcdef"[nibble];
      }
    }
    line[n++] = '\n';
    write_all(2, std::string_view(line, n));
  }
}

// Restores the signal's previous action and lets it act: a fault of the instruction itself
// happens again when the handler returns; anything sent (raise, kill, abort) is sent again and
// delivered when the handler returns, since the signal is blocked while it runs.
void pass_on(int sig, const siginfo_t* info) {
  sigaction(sig, &g_kit.previous[sig], nullptr);
  const bool repeats = info != nullptr && info->si_code > 0 &&
                       (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
  if (!repeats) raise(sig);
}

void report_fault(int sig, siginfo_t* info, void* ucontext) {
  if (g_kit.callbacks.on_fault) g_kit.callbacks.on_fault(sig);
  g_kit.signal = sig;
  g_kit.code = info ? info->si_code : 0;
  g_kit.address = info ? info->si_addr : nullptr;
  g_kit.frame_count = capture_frames(g_kit.frames, kMaxFrames, faulting_pc(ucontext));
  bool answered = false;
  if (getpid() == g_kit.owner_pid && g_kit.request_write >= 0) {
    char request = 'r';
    if (write(g_kit.request_write, &request, 1) == 1) answered = wait_for_reporter();
  }
  if (!answered) write_raw_frames();
}

void on_signal(int sig, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  if (g_kit.active.load() && current_tid() != g_kit.reporter_tid.load()) {
    int idle = kIdle;
    if (g_kit.state.compare_exchange_strong(idle, kReporting)) {
      report_fault(sig, info, ucontext);
      g_kit.state.store(kReported);
    } else {
      // Another thread is reporting: let it finish before this fault ends the process.
      const std::int64_t deadline = now_ms() + g_kit.timeout_ms + 1000;
      while (g_kit.state.load() == kReporting && now_ms() < deadline) sleep_ms(10);
    }
  }
  // A fault on the reporter thread itself (or after detach) goes straight on.
  pass_on(sig, info);
  errno = saved_errno;
}

// The reporter thread: waits for a fault, has it reported, answers.
void reporter_main() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : kFatalSignals) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  g_kit.reporter_tid.store(current_tid());
  // Bind this thread to an allocator arena of its own now: a fault inside the allocator of
  // another thread then leaves this thread's arena free.
  static void* volatile warm;
  warm = std::malloc(64);
  std::free(warm);
  for (;;) {
    char request;
    ssize_t n = read(g_kit.request_read, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || request == 'q') return;
    CrashContext ctx;
    ctx.signal = g_kit.signal;
    ctx.code = g_kit.code;
    ctx.fault_address = g_kit.address;
    ctx.frames = std::span<void* const>(g_kit.frames, g_kit.frame_count);
    try {
      if (g_kit.callbacks.report) g_kit.callbacks.report(ctx);
    } catch (...) {
    }
    char answer = 'd';
    (void)!write(g_kit.reply_write, &answer, 1);
  }
}

void close_pipes() {
  for (int* fd : {&g_kit.request_write, &g_kit.request_read, &g_kit.reply_write, &g_kit.reply_read}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool is_ours(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &on_signal; }

std::mutex g_slot_mutex;
std::unique_ptr<FaultHandler> g_slot;  // CRASH_HANDLER

}  // namespace

platform::Expected<std::unique_ptr<FaultHandler>, std::string> FaultHandler::attach(CrashCallbacks callbacks,
                                                                                   FaultHandlerOptions options) {
  std::lock_guard lk(g_attach_mutex);
  if (g_kit.attached.load()) return platform::Unexpected(std::string("a fault handler is already attached"));
  warm_up_unwinder();
  int request[2], reply[2];
  if (pipe2(request, O_CLOEXEC) != 0) return platform::Unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(reply, O_CLOEXEC) != 0) {
    int err = errno;
    close(request[0]);
    close(request[1]);
    return platform::Unexpected(std::string("pipe: ") + std::strerror(err));
  }
  g_kit.request_read = request[0];
  g_kit.request_write = request[1];
  g_kit.reply_read = reply[0];
  g_kit.reply_write = reply[1];
  g_kit.callbacks = callbacks;
  g_kit.timeout_ms = static_cast<int>(options.report_timeout.count());
  g_kit.owner_pid = getpid();
  g_kit.reporter_tid.store(0);
  g_kit.state.store(kIdle);

  std::unique_ptr<FaultHandler> handler(new FaultHandler);
  try {
    handler->reporter_ = std::thread(&reporter_main);
  } catch (const std::exception& e) {
    close_pipes();
    return platform::Unexpected(std::string("reporter thread: ") + e.what());
  }
  struct sigaction sa {};
  sa.sa_sigaction = &on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    const int sig = kFatalSignals[i];
    if (sigaction(sig, &sa, &g_kit.previous[sig]) != 0) {
      std::string why = std::string("sigaction(") + strsignal(sig) + "): " + std::strerror(errno);
      for (std::size_t j = 0; j < i; ++j) sigaction(kFatalSignals[j], &g_kit.previous[kFatalSignals[j]], nullptr);
      char quit = 'q';
      (void)!write(g_kit.request_write, &quit, 1);
      handler->reporter_.join();
      close_pipes();
      return platform::Unexpected(std::move(why));
    }
  }
  g_kit.active.store(true);
  g_kit.attached.store(true);
  return handler;
}

FaultHandler::~FaultHandler() {
  std::lock_guard lk(g_attach_mutex);
  g_kit.active.store(false);
  for (int sig : kFatalSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && is_ours(current)) sigaction(sig, &g_kit.previous[sig], nullptr);
  }
  char quit = 'q';
  (void)!write(g_kit.request_write, &quit, 1);
  if (reporter_.joinable()) reporter_.join();
  // A fault being reported on another thread still uses the pipes: leave them open then.
  if (g_kit.state.load() != kReporting) close_pipes();
  g_kit.attached.store(false);
}

void write_crash_banner(int) noexcept { (void)!::write(2, kCrashBanner.data(), kCrashBanner.size()); }

bool crash_callback(const CrashContext& context) {
  write_all(2, format_trace(context.frames, style_for_stderr()));
  return false;
}

void install_crash_handler() {
  install_panic_printer();
  // The installing thread (Python's main thread) gets an alternate stack for the handler too;
  // it stays for the life of the process.
  static platform::AltSignalStack* const main_stack = new platform::AltSignalStack();
  (void)main_stack;
  std::lock_guard lk(g_slot_mutex);
  g_slot.reset();  // only one kit can be attached: detach the old one first
  auto handler = FaultHandler::attach(CrashCallbacks{&write_crash_banner, &crash_callback});
  if (!handler) throw platform::Panic("failed to attach crash handler: " + handler.error());
  g_slot = std::move(*handler);
}

void uninstall_crash_handler() {
  std::unique_ptr<FaultHandler> handler;
  {
    std::lock_guard lk(g_slot_mutex);
    handler = std::move(g_slot);
  }
  handler.reset();  // joins the reporter thread outside the lock
}

}  // namespace kivo::backtrace
