/*
 * Holds the process-wide failure handler: set_failure_handler swaps it (null restores the default
 * print-and-abort), and fail calls it, then aborts if it returns.
 */
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace kivo::fuzz {
namespace {

void print_and_abort(const std::string& message) {
  std::fprintf(stderr, "check failed: %s\n", message.c_str());
  std::abort();
}

FailureHandler g_handler = &print_and_abort;

}  // namespace

FailureHandler set_failure_handler(FailureHandler handler) {
  FailureHandler old = g_handler;
  g_handler = handler ? handler : &print_and_abort;
  return old;
}

void fail(const std::string& message) {
  g_handler(message);
  std::abort();
}

}  // namespace kivo::fuzz
