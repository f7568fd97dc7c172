/*
 * Rethrows the exception in flight and maps each kind to a Python error, printing a failure report
 * for non-Panic kinds. The outer catch keeps anything thrown during that mapping from escaping.
 */
#include "python/call_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "backtrace/panic_report.hpp"
#include "platform/panic.hpp"
#include "python/errors.hpp"

namespace kivo::py::detail {

void convert_current_exception() noexcept {
  try {
    try {
      // A bare rethrow needs an exception in flight; called outside a catch block, it ends the
      // process through std::terminate.
      throw;
    } catch (const platform::Panic& p) {
      raise_panic(p.message().empty() ? kPanicWithoutMessage : std::string_view(p.message()));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      backtrace::print_failure_report(e.what());
      // `*e.what()` tests for an empty text, and an empty one falls back to the fixed text.
      raise_panic(*e.what() ? std::string_view(e.what()) : kPanicWithoutMessage);
    } catch (...) {
      backtrace::print_failure_report(kPanicWithoutMessage);
      raise_panic(kPanicWithoutMessage);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace kivo::py::detail
