// The checks behind the libFuzzer targets of tests/fuzz, as plain functions: each takes one
// input, runs the parser it covers and checks what must hold of the result, and returns 0. A
// failed check goes to the failure handler: by default it prints the message and aborts (so
// libFuzzer records the input as a crash); the replay test installs one that records a test
// failure instead. The same functions run under libFuzzer (run_fuzz.sh) and in the replay test
// of the kept inputs (tests/cpp/fuzzreplay).
//
// Single-threaded use only (the handler is a plain global).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::fuzz {

// Path normalisations: the path filesystem's strict and clamped forms and its join, the Python
// surface's resolve_path rule, the shell's lexical normalisation and the bash adapter's. The
// input is "base NUL path" (no NUL: base "/" and the whole input as the path).
int check_paths(const std::uint8_t* data, std::size_t size);

// The conflict renderer: the first byte chooses the number of sides and the line-ending and
// final-newline variations, the rest split at NUL bytes gives the terms (side, base, side, ...).
int check_conflict(const std::uint8_t* data, std::size_t size);

// Configuration values taken from outside: the gRPC endpoint URL, a change id in reverse hex,
// and names put into REST URLs (path segments and query values). The whole input is tried as
// each.
int check_config(const std::uint8_t* data, std::size_t size);

using FailureHandler = void (*)(const std::string& message);
// Replaces the failure handler; returns the previous one.
FailureHandler set_failure_handler(FailureHandler handler);
// Reports a failed check through the handler. If the handler returns, aborts.
[[noreturn]] void fail(const std::string& message);

}  // namespace kivo::fuzz
