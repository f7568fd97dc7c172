/*
 * Selects the lines of a text that match one or more compiled patterns, in the manner of grep.
 * `build` splits each pattern argument at newlines and compiles every piece. `find_in_line` picks
 * the earliest, then longest, match across those patterns that also passes the -w/-x test in
 * `accept`. `run` walks the text once, writes the selected lines or matches under optional name
 * and number prefixes, and ends with the -l, -L or -c summary.
 */
#include "shell/utils/grep_core.hpp"

#include <cctype>
#include <cstring>

namespace kivo::shell::utils {

namespace {

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::optional<GrepMatcher> GrepMatcher::build(const std::vector<std::string>& patterns,
                                              const GrepOptions& opts, std::string& error) {
  GrepMatcher g;
  g.opts_ = opts;
  for (const auto& whole : patterns) {
    size_t start = 0;
    while (true) {
      size_t nl = whole.find('\n', start);
      std::string_view one = std::string_view(whole).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      // An empty piece matches every line unless -w or -x is set. A trailing newline produces one:
      // "ab\n" splits into "ab" and "", so it sets match_all_.
      if (one.empty() && !opts.word && !opts.line_regexp) g.match_all_ = true;
      auto p = Pattern::compile(one, opts.syntax, opts.icase, error);
      if (!p) return std::nullopt;
      g.patterns_.push_back(std::move(*p));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return g;
}

bool GrepMatcher::accept(std::string_view line, const Match& m) const {
  // With -x, the match must span the whole line, from 0 to line.size().
  if (opts_.line_regexp) return m.begin == 0 && m.end == line.size();
  if (opts_.word) {
    bool left = m.begin == 0 || !is_word_char(line[m.begin - 1]);
    bool right = m.end == line.size() || !is_word_char(line[m.end]);
    // With -w, an empty match is never accepted, even between non-word bytes. For example, in
    // "foo_bar" a match of "foo" at [0,3) fails because '_' follows it.
    return left && right && m.end > m.begin;
  }
  return true;
}

bool GrepMatcher::find_in_line(std::string_view line, size_t from, Match& m) const {
  // Earliest (then longest) acceptable match over all patterns.
  bool found = false;
  Match best;
  for (const auto& p : patterns_) {
    size_t pos = from;
    Match cur;
    // pos may equal line.size(), so an empty match at the end of the line is still tried.
    while (pos <= line.size() && p.search(line, pos, cur)) {
      if (accept(line, cur)) {
        if (!found || cur.begin < best.begin ||
            (cur.begin == best.begin && cur.end > best.end)) {
          best = cur;
          found = true;
        }
        break;
      }
      // A rejected match is retried one byte after its start. So in "foo_bar foo" under -w, the
      // second "foo" is still found at [8,11).
      pos = cur.begin + 1;
    }
  }
  if (found) m = best;
  return found;
}

bool GrepMatcher::line_matches(std::string_view line) const {
  if (match_all_) return true;
  Match m;
  return find_in_line(line, 0, m);
}

bool GrepMatcher::run(std::string_view text, std::string_view name, std::string& out) const {
  long long selected = 0;
  long long line_no = 0;
  const bool list_only = opts_.files_with_matches || opts_.files_without_match;
  auto emit_prefix = [&](long long n) {
    if (opts_.with_filename) {
      out.append(name);
      out += ':';
    }
    if (opts_.line_number) {
      out += std::to_string(n);
      out += ':';
    }
  };

  // Fast path: one literal pattern, no -v/-w/-x/-o: jump between occurrences in the buffer.
  const bool fast = patterns_.size() == 1 && patterns_[0].is_literal() && !patterns_[0].icase() &&
                    !match_all_ && !opts_.invert && !opts_.word && !opts_.line_regexp &&
                    !opts_.only_matching && !opts_.line_number;
  size_t pos = 0;
  if (fast) {
    const std::string& needle = patterns_[0].literal();
    while (pos < text.size()) {
      if (opts_.max_count && selected >= *opts_.max_count) break;
      size_t at = find_bytes(text, needle, pos, false);
      if (at == std::string_view::npos) break;
      const char* base = text.data();
      // The line start is the byte after the last newline between pos and the occurrence, or pos
      // itself, which is always a line start here.
      const void* prev_nl = at > pos ? memrchr(base + pos, '\n', at - pos) : nullptr;
      size_t ls = prev_nl ? static_cast<const char*>(prev_nl) - base + 1 : pos;
      const void* next_nl = memchr(base + at, '\n', text.size() - at);
      size_t le = next_nl ? static_cast<const char*>(next_nl) - base : text.size();
      ++selected;
      if (opts_.quiet || list_only) break;
      if (!opts_.count) {
        // Line numbers are off on this path, so the 0 passed here is never printed.
        emit_prefix(0);
        out.append(text.substr(ls, le - ls));
        out += '\n';
      }
      // Jumping past the line end means a line with several occurrences is selected once.
      pos = le + 1;
    }
  } else {
    while (pos < text.size()) {
      if (opts_.max_count && selected >= *opts_.max_count) break;
      const void* nlp = memchr(text.data() + pos, '\n', text.size() - pos);
      size_t le = nlp ? static_cast<const char*>(nlp) - text.data() : text.size();
      std::string_view line = text.substr(pos, le - pos);
      ++line_no;
      pos = le + 1;
      Match m;
      bool hit = match_all_ || find_in_line(line, 0, m);
      if (hit == opts_.invert) continue;
      ++selected;
      if (opts_.quiet || list_only) break;
      if (opts_.count) continue;
      if (opts_.only_matching) {
        // With -o, inverted or match-all selection prints nothing, though the line still counts
        // toward -m.
        if (opts_.invert || match_all_) continue;
        size_t from = 0;
        while (from <= line.size() && find_in_line(line, from, m)) {
          // An empty match prints nothing and moves on one byte, so the loop always advances.
          if (m.end == m.begin) {
            from = m.begin + 1;
            continue;
          }
          emit_prefix(line_no);
          out.append(line.substr(m.begin, m.end - m.begin));
          out += '\n';
          from = m.end;
        }
        continue;
      }
      emit_prefix(line_no);
      out.append(line);
      out += '\n';
    }
  }

  // With -q, the scan stopped at the first selected line and no summary is written.
  if (opts_.quiet) return selected > 0;
  if (opts_.files_with_matches) {
    if (selected > 0) {
      out.append(name);
      out += '\n';
    }
  } else if (opts_.files_without_match) {
    if (selected == 0) {
      out.append(name);
      out += '\n';
    }
  } else if (opts_.count) {
    if (opts_.with_filename) {
      out.append(name);
      out += ':';
    }
    out += std::to_string(selected);
    out += '\n';
  }
  return selected > 0;
}

}  // namespace kivo::shell::utils
