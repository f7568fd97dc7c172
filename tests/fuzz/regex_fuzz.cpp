// libFuzzer target for the regular-expression matchers: the input's first byte picks the
// syntax (basic, extended, Perl) and case folding, the rest up to a NUL is the pattern and what
// follows is the subject. Every search runs under a deadline; a search that returns later than
// one second past it is reported as a fault, as is any crash or sanitizer finding.
// Build and run: tests/fuzz/run_fuzz.sh regex SECONDS (needs clang and libFuzzer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/textproc/regex.hpp"

using namespace kivo::shell::textproc;
using Clock = std::chrono::steady_clock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const RegexSyntax syntaxes[] = {RegexSyntax::Basic, RegexSyntax::Extended, RegexSyntax::Perl,
                                  RegexSyntax::Fixed};
  RegexSyntax syntax = syntaxes[data[0] & 3];
  bool icase = (data[0] & 4) != 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string pattern = rest.substr(0, nul);
  std::string subject = nul == std::string::npos ? std::string("xaab\xC3\xA9") : rest.substr(nul + 1);
  std::string error;
  auto p = Pattern::compile(pattern, syntax, icase, error);
  if (!p) return 0;
  const auto budget = std::chrono::milliseconds(100);
  const auto until = Clock::now() + budget;
  StopCheck stop([until] { return Clock::now() > until; });
  Match m;
  size_t from = 0;
  while (from <= subject.size() && p->search(subject, from, m, true, &stop)) {
    if (m.begin < from || m.end < m.begin || m.end > subject.size()) std::abort();
    from = m.end > m.begin ? m.end : m.begin + 1;
  }
  if (Clock::now() > until + std::chrono::seconds(1)) {
    std::fprintf(stderr, "search ran past its deadline\n");
    std::abort();
  }
  return 0;
}
