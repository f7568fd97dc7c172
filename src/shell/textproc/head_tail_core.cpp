#include "shell/textproc/head_tail_core.hpp"

#include <cstring>

namespace kivo::shell::textproc {

namespace {

// Offset just after the n-th newline from the start (or the end of text).
size_t after_lines_from_start(std::string_view text, long long n) {
  size_t pos = 0;
  for (long long k = 0; k < n && pos < text.size(); ++k) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!nl) return text.size();
    pos = static_cast<const char*>(nl) - text.data() + 1;
  }
  return pos;
}

// Offset where the last n lines begin (a final line without newline counts as a line).
size_t start_of_last_lines(std::string_view text, long long n) {
  if (n <= 0) return text.size();
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the final newline ends the last line
  long long seen = 0;
  while (end > 0) {
    size_t p = text.rfind('\n', end - 1);
    if (p == std::string_view::npos) return 0;
    if (++seen == n) return p + 1;
    end = p;
  }
  return 0;
}

}  // namespace

std::string_view head_text(std::string_view text, const HeadTailCount& c) {
  if (c.bytes) {
    size_t n = static_cast<size_t>(c.n);
    if (c.from_other_end) return text.substr(0, text.size() > n ? text.size() - n : 0);
    return text.substr(0, std::min(n, text.size()));
  }
  if (c.from_other_end) return text.substr(0, start_of_last_lines(text, c.n));
  return text.substr(0, after_lines_from_start(text, c.n));
}

std::string_view tail_text(std::string_view text, const HeadTailCount& c) {
  if (c.bytes) {
    size_t n = static_cast<size_t>(c.n);
    if (c.from_other_end) return text.substr(n > 0 ? std::min(text.size(), n - 1) : 0);
    return text.substr(text.size() > n ? text.size() - n : 0);
  }
  if (c.from_other_end) return text.substr(after_lines_from_start(text, c.n > 0 ? c.n - 1 : 0));
  return text.substr(start_of_last_lines(text, c.n));
}

}  // namespace kivo::shell::textproc
