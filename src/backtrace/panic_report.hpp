// The panic printer: a report on standard error for every panic of the process.
//
// Installed as the platform's panic hook (platform/panic.hpp), it runs on the panicking thread
// while the Panic is being built, so the backtrace it captures is the one of the broken check.
// The report: "The application panicked (crashed).", "Message:  " and the message, "Location: "
// and the source location, then the backtrace when KIVO_BACKTRACE asks for one ("1", "full"),
// else a one-line note naming that setting. Stateless apart from the hook; thread-safe.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "backtrace/trace.hpp"

namespace kivo::backtrace {

// Makes print_panic_report the process's panic hook, replacing any other.
void install_panic_printer();

void print_panic_report(const std::string& message, const std::source_location& where) noexcept;
// The same report for a failure that reached a boundary without a Panic (a foreign exception);
// its location is unknown.
void print_failure_report(std::string_view message) noexcept;

// The report's text. `trace` is the formatted backtrace, or empty for the note.
std::string format_panic_report(std::string_view message, std::string_view location, std::string_view trace,
                                bool colour);

}  // namespace kivo::backtrace
