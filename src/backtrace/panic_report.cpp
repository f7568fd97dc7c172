/*
 * Prints a panic report on standard error: a red headline, the message, the source location and
 * either a backtrace or a note naming KIVO_BACKTRACE. install_panic_printer registers
 * print_panic_report as the platform panic hook. Both entry points feed print_report, which
 * formats through format_panic_report.
 */
#include "backtrace/panic_report.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/panic.hpp"

namespace kivo::backtrace {

namespace {

bool backtrace_requested() {
  const char* v = std::getenv("KIVO_BACKTRACE");
  // Any non-empty value other than "0" asks for a trace, so "1" and "full" both enable it; unset,
  // "" and "0" do not.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Every exception is caught here, because an escaping one would terminate the process through
// noexcept.
void print_report(std::string_view message, std::string_view location) noexcept {
  try {
    const TraceStyle style = style_for_stderr();
    std::string trace;
    if (backtrace_requested()) {
      // At most 128 frames are captured; when none are requested, trace stays empty and the report
      // shows the note instead.
      std::array<void*, 128> frames{};
      std::size_t n = capture_frames(frames.data(), frames.size());
      trace = format_trace(std::span<void* const>(frames.data(), n), style);
    }
    write_all(2, format_panic_report(message, location, trace, style.colour));
  } catch (...) {
    // Reporting must never add a failure of its own.
  }
}

}  // namespace

void install_panic_printer() { platform::set_panic_hook(&print_panic_report); }

void print_panic_report(const std::string& message, const std::source_location& where) noexcept {
  std::string location;
  // If building the location throws, it stays empty and the report still prints.
  try {
    location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  } catch (...) {
  }
  print_report(message, location);
}

void print_failure_report(std::string_view message) noexcept { print_report(message, "<unknown>"); }

std::string format_panic_report(std::string_view message, std::string_view location, std::string_view trace,
                                bool colour) {
  // Without colour, each escape is an empty string, so the text layout is the same either way.
  const std::string_view red = colour ? "\x1b[31m" : "", cyan = colour ? "\x1b[36m" : "",
                         purple = colour ? "\x1b[35m" : "", reset = colour ? "\x1b[0m" : "";
  std::string out;
  out += red;
  out += "The application panicked (crashed).";
  out += reset;
  out += "\nMessage:  ";
  out += cyan;
  out += message;
  out += reset;
  out += "\nLocation: ";
  out += purple;
  out += location;
  out += reset;
  out += "\n\n";
  if (trace.empty()) {
    out += "Backtrace omitted. Run with KIVO_BACKTRACE=1 to display it.\n";
  } else {
    out += trace;
  }
  return out;
}

}  // namespace kivo::backtrace
