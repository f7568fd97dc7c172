// The interpreter's errors as Python exceptions, and the limits a Bash object gives its
// interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "python/bash.hpp"

namespace kivo::py {
namespace {

using shell::Error;
using shell::IoErrorKind;

// Each Error factory must map to its Python exception class and message. I/O errors keep the
// interpreter's text unchanged, and the other kinds get a prefix naming the kind.
TEST(BashErrors, EachErrorKindBecomesItsClassWithTheInterpretersText) {
  struct Case {
    Error error;
    ExcClass cls;
    std::string message;
  };
  // Several I/O kinds share a class: InvalidInput and InvalidData give ValueError, and
  // PermissionDenied, DirectoryNotEmpty and Other give OSError.
  const std::vector<Case> cases = {
      {Error::parse("unexpected token", 2, 7), ExcClass::ValueError, "parse error at line 2, column 7: unexpected token"},
      {Error::parse("unexpected end"), ExcClass::ValueError, "parse error: unexpected end"},
      {Error::execution("no host"), ExcClass::RuntimeError, "execution error: no host"},
      {Error::io_error(IoErrorKind::NotFound, "path not found: /a"), ExcClass::FileNotFoundError, "path not found: /a"},
      {Error::io_error(IoErrorKind::AlreadyExists, "t"), ExcClass::FileExistsError, "t"},
      {Error::io_error(IoErrorKind::NotADirectory, "t"), ExcClass::NotADirectoryError, "t"},
      {Error::io_error(IoErrorKind::IsADirectory, "t"), ExcClass::IsADirectoryError, "t"},
      {Error::io_error(IoErrorKind::InvalidInput, "t"), ExcClass::ValueError, "t"},
      {Error::io_error(IoErrorKind::InvalidData, "t"), ExcClass::ValueError, "t"},
      {Error::io_error(IoErrorKind::Unsupported, "t"), ExcClass::NotImplementedError, "t"},
      {Error::io_error(IoErrorKind::PermissionDenied, "t"), ExcClass::OSError, "t"},
      {Error::io_error(IoErrorKind::DirectoryNotEmpty, "t"), ExcClass::OSError, "t"},
      {Error::io_error(IoErrorKind::Other, "mkfifo not supported"), ExcClass::OSError, "mkfifo not supported"},
      {Error::limit("maximum command count exceeded (10000)"), ExcClass::RuntimeError,
       "bash resource limit exceeded: maximum command count exceeded (10000)"},
      {Error::network("curl: network access is not available"), ExcClass::RuntimeError,
       "network error: curl: network access is not available"},
      {Error::regex("bad"), ExcClass::RuntimeError, "regex error: bad"},
      {Error::cancelled(), ExcClass::RuntimeError, "bash execution cancelled"},
      {Error::internal("oops"), ExcClass::RuntimeError, "internal error: oops"},
  };
  for (const auto& c : cases) {
    // The class and the message are compared as one value, and the message is printed on failure
    // to identify the case.
    EXPECT_EQ(shell_error_to_py(c.error), (PendingError{c.cls, c.message})) << c.message;
  }
}

TEST(BashLimits, OnlyTheTimeoutAndTheStreamedOutputDifferFromTheDefaults) {
  const shell::ExecutionLimits defaults;
  // With no timeout given, the limits are a 30 s timeout, 10,000 commands, a 5 s parser timeout
  // and 1 GiB of streamed output, and the two byte limits are left at their defaults.
  const shell::ExecutionLimits none = bash_limits(std::nullopt);
  EXPECT_EQ(none.timeout, std::chrono::seconds(30));
  EXPECT_EQ(none.max_commands, 10'000u);
  EXPECT_EQ(none.parser_timeout, std::chrono::seconds(5));
  EXPECT_EQ(none.max_output_bytes, defaults.max_output_bytes);
  EXPECT_EQ(none.max_buffer_bytes, defaults.max_buffer_bytes);
  EXPECT_EQ(none.max_streamed_output_bytes, std::uint64_t{1} << 30);

  // The milliseconds are split into seconds and nanoseconds: 1500 gives 1 s plus 500,000,000 ns.
  EXPECT_EQ(bash_limits(1500).timeout, std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  // Zero is taken as a zero timeout, not as absent, so it does not fall back to 30 s.
  EXPECT_EQ(bash_limits(0).timeout, std::chrono::nanoseconds(0));
  // Past what the interpreter's clock arithmetic holds, the timeout is cut rather than wrapped.
  EXPECT_EQ(bash_limits(18446744073709551615ull).timeout, std::chrono::milliseconds(kLongestTimeoutMs));
  // Just below the cap the value passes unchanged, so the cap only bites past kLongestTimeoutMs.
  EXPECT_EQ(bash_limits(kLongestTimeoutMs - 1).timeout, std::chrono::milliseconds(kLongestTimeoutMs - 1));
}

}  // namespace
}  // namespace kivo::py
