// The process-wide crash handler: a banner and a backtrace on standard error when the process
// meets a fatal fault, and a report for every panic.
//
// Two layers:
// - FaultHandler, the kit: sigaction handlers (on the thread's alternate stack) for SIGSEGV,
//   SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT, and a reporter thread of its own. The signal
//   handler does only async-signal-safe work on the faulting thread: it calls the callbacks'
//   on_fault, captures the frame addresses into static storage and wakes the reporter thread,
//   which resolves and prints them (that needs the allocator and the debug-information reader,
//   which may be exactly what faulted). The faulting thread waits for the reporter with a
//   bounded wait; if it does not answer (it is stuck on a lock the faulting thread holds, or it
//   faulted itself) the raw addresses are written instead. Then the previous action of the
//   signal is restored and the signal goes on to it (re-executed or re-raised), so the process
//   ends as it would have without the handler. At most one kit is attached at a time;
//   destroying it restores the previous actions that are still ours and joins the thread.
// - install_crash_handler / uninstall_crash_handler: the panic printer as the panic hook, and
//   the kit with crash_callback held in one global slot behind a mutex.
//
// Thread-safety: attach, detach, install and uninstall may be called from any thread; the slot's
// mutex is never held while the reporter thread is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/expected.hpp"

namespace kivo::backtrace {

// 40 bytes, written with one write(2) as the first output of a fatal fault.
inline constexpr std::string_view kCrashBanner = "\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n";

// What the kit tells the reporting callback about a fault.
struct CrashContext {
  int signal = 0;
  int code = 0;                    // si_code
  void* fault_address = nullptr;   // si_addr
  std::span<void* const> frames;   // the faulting thread's frames, innermost first
};

struct CrashCallbacks {
  // On the faulting thread inside the signal handler, before anything else: async-signal-safe
  // work only.
  void (*on_fault)(int signal) noexcept = nullptr;
  // On the kit's reporter thread. Answers whether the crash was handled; false lets the fault
  // go on to the previous handling.
  bool (*report)(const CrashContext& context) = nullptr;
};

struct FaultHandlerOptions {
  // How long the faulting thread waits for the reporter before writing raw addresses.
  std::chrono::milliseconds report_timeout{30000};
};

class FaultHandler {
 public:
  // Installs the signal handlers and starts the reporter thread. Fails with a description when
  // a kit is already attached or the system refuses a pipe, the thread or a signal action.
  static platform::Expected<std::unique_ptr<FaultHandler>, std::string> attach(CrashCallbacks callbacks,
                                                                               FaultHandlerOptions options = {});
  // Detaches: restores the previous action of every signal whose action is still ours, stops
  // the reporter thread and waits for it.
  ~FaultHandler();
  FaultHandler(const FaultHandler&) = delete;
  FaultHandler& operator=(const FaultHandler&) = delete;

 private:
  FaultHandler() = default;
  std::thread reporter_;
};

// The crash callbacks of the module: the banner (on_fault), then the trace in the style the
// environment asks for (report, which always answers not handled).
void write_crash_banner(int signal) noexcept;
bool crash_callback(const CrashContext& context);

// Installs the panic printer and attaches the kit with the callbacks above. Throws
// platform::Panic "failed to attach crash handler: <why>" when the kit cannot be attached.
void install_crash_handler();
// Empties the slot and detaches the kit it held, if any. Never fails.
void uninstall_crash_handler();

}  // namespace kivo::backtrace
