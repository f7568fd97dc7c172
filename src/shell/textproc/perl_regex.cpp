/*
 * Wraps PCRE2 so that a pattern is compiled once into a shared Code and then searched many times.
 * Code holds the compiled program and a match context that carries PerlRegex's match, depth and
 * heap limits. compile builds the Code, tries JIT and installs those limits. search reuses one
 * per-thread match-data block sized for the pattern's captures, runs pcre2_match, and turns each
 * PCRE2 error code into a StopCheck::fail message. The Code is freed when the last PerlRegex
 * sharing it goes away.
 */
#include "shell/textproc/perl_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kivo::shell::textproc {

struct PerlRegex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Either pointer can still be null here when compile returned early, hence both checks.
  ~Code() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

namespace {

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  // PCRE2 returns the message length, or a negative code when the error number is unknown or the
  // buffer too small.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Match data for this thread, grown to the largest pattern seen.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~Holder() {
      if (data) pcre2_match_data_free(data);
    }
  };
  thread_local Holder h;
  // The block only grows, so a later pattern with fewer captures reuses the bigger one. If
  // allocation fails, pairs drops to 0, null is returned, and the next call tries again.
  if (h.pairs < pairs) {
    if (h.data) pcre2_match_data_free(h.data);
    h.data = pcre2_match_data_create(pairs, nullptr);
    h.pairs = h.data ? pairs : 0;
  }
  return h.data;
}

}  // namespace

std::optional<PerlRegex> PerlRegex::compile(std::string_view pattern, bool icase, std::string& error) {
  auto code = std::make_shared<Code>();
  // PCRE2_MATCH_INVALID_UTF lets subjects with malformed UTF-8 be searched instead of rejected.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (icase) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &err, &offset, nullptr);
  if (!code->code) {
    error = pcre_message(err);
    return std::nullopt;
  }
  // JIT is only a speed-up: when it is not available the interpreter runs the same limits.
  (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code->context = pcre2_match_context_create(nullptr);
  if (!code->context) {
    error = "memory exhausted";
    return std::nullopt;
  }
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  pcre2_set_heap_limit(code->context, kHeapLimitKiB);
  PerlRegex r;
  r.code_ = std::move(code);
  return r;
}

bool PerlRegex::search(std::string_view text, size_t start, size_t& begin, size_t& end,
                       std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const {
  // start may equal text.size(), so an empty match at the very end can still be found. The tick
  // charges the bytes left plus one.
  if (start > text.size() || stop.tick(text.size() - start + 1)) return false;
  uint32_t captures = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // Pair 0 of the ovector is the whole match: "(a)(b)" reports 2 captures and needs 3 pairs.
  pcre2_match_data* md = thread_match_data(captures + 1);
  if (!md) {
    stop.fail("memory exhausted");
    return false;
  }
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                       md, code_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    switch (rc) {
      case PCRE2_ERROR_MATCHLIMIT: stop.fail("exceeded PCRE's backtracking limit"); break;
      case PCRE2_ERROR_DEPTHLIMIT: stop.fail("exceeded PCRE's nested backtracking limit"); break;
      case PCRE2_ERROR_HEAPLIMIT: stop.fail("exceeded PCRE's heap limit"); break;
      case PCRE2_ERROR_JIT_STACKLIMIT: stop.fail("exhausted PCRE JIT stack"); break;
      default: stop.fail(pcre_message(rc)); break;
    }
    return false;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  begin = ov[0];
  end = ov[1];
  if (groups) {
    groups->clear();
    for (uint32_t g = 0; g <= captures; ++g) {
      // A group that took no part in the match, such as the second group of "(a)|(b)" on "a", is
      // reported as an npos pair, as Match::groups expects.
      if (ov[2 * g] == PCRE2_UNSET) groups->push_back({std::string_view::npos, std::string_view::npos});
      else groups->push_back({ov[2 * g], ov[2 * g + 1]});
    }
  }
  return true;
}

}  // namespace kivo::shell::textproc
