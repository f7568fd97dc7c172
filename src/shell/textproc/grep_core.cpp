/*
 * Builds grep's matcher from the pattern list and runs it over text held in memory. build splits
 * each pattern at its newlines into separate Patterns, while Perl syntax takes exactly one and
 * folds -x or -w into it. find_in_line asks every Pattern for its earliest match that accept lets
 * through under -x and -w. run_piece scans the text and passes each selected line to its take
 * lambda, which writes lines, matched parts or context and stops for -q, -l and -m. Progress
 * carries the line count and selected count between pieces, and the -c, -l and -L summaries come
 * only with the last piece.
 */
#include "shell/textproc/grep_core.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::optional<GrepMatcher> GrepMatcher::build(const std::vector<std::string>& patterns,
                                              const GrepOptions& opts, std::string& error) {
  GrepMatcher g;
  g.opts_ = opts;
  if (opts.syntax == RegexSyntax::Perl) {
    if (patterns.size() != 1 || patterns[0].find('\n') != std::string::npos) {
      error = "the -P option only supports a single pattern";
      return std::nullopt;
    }
    // -x and -w are part of the pattern: Perl's first match is not the longest, so a match
    // found first and refused afterwards could hide one that fits.
    std::string wrapped = patterns[0];
    // For example, foo with -x becomes ^(?:foo)$; when both -x and -w are given, only -x is
    // applied.
    if (opts.line_regexp) wrapped = "^(?:" + wrapped + ")$";
    else if (opts.word) wrapped = "(?<!\\w)(?:" + wrapped + ")(?!\\w)";
    // With these cleared, accept passes every Perl match unchanged.
    g.opts_.line_regexp = g.opts_.word = false;
    if (patterns[0].empty() && !opts.line_regexp && !opts.word) g.match_all_ = true;
    auto p = Pattern::compile(wrapped, RegexSyntax::Perl, opts.icase, error);
    if (!p) return std::nullopt;
    g.patterns_.push_back(std::move(*p));
    return g;
  }
  for (const auto& whole : patterns) {
    size_t start = 0;
    while (true) {
      size_t nl = whole.find('\n', start);
      // Each newline-separated part is its own pattern; "a\n" yields "a" and an empty part, and
      // that empty part makes every line match.
      std::string_view one = std::string_view(whole).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      // With -x an empty part selects only empty lines, and with -w accept refuses its zero-length
      // matches, so neither sets match_all_.
      if (one.empty() && !opts.word && !opts.line_regexp) g.match_all_ = true;
      // The first part that fails to compile ends the build, with error left as compile set it.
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
  if (opts_.line_regexp) return m.begin == 0 && m.end == line.size();
  if (opts_.word) {
    bool left = m.begin == 0 || !is_word_char(line[m.begin - 1]);
    bool right = m.end == line.size() || !is_word_char(line[m.end]);
    // Both neighbours must be non-word characters or line ends, and the match must be non-empty:
    // cat is accepted in "a cat." but refused in "cats".
    return left && right && m.end > m.begin;
  }
  return true;
}

bool GrepMatcher::find_in_line(std::string_view line, size_t from, Match& m, StopCheck& stop) const {
  // Earliest (then longest) acceptable match over all patterns.
  bool found = false;
  Match best;
  for (const auto& p : patterns_) {
    size_t pos = from;
    Match cur;
    // After a refused match the search restarts one byte past its start, so a later occurrence can
    // still qualify; -w cat on "cats cat" refuses offset 0 and then accepts offset 5.
    while (pos <= line.size() && p.search(line, pos, cur, false, &stop)) {
      if (accept(line, cur)) {
        if (!found || cur.begin < best.begin ||
            (cur.begin == best.begin && cur.end > best.end)) {
          best = cur;
          found = true;
        }
        // Only each pattern's first accepted match is compared with the best so far.
        break;
      }
      pos = cur.begin + 1;
    }
  }
  if (found) m = best;
  return found;
}

bool GrepMatcher::run(std::string_view text, std::string_view name, std::string& out,
                      StopCheck& stop, bool& group_printed) const {
  // A fresh Progress with last set turns the whole input into one piece that also writes its
  // summary.
  Progress whole;
  return run_piece(text, name, out, stop, group_printed, whole, true);
}

bool GrepMatcher::runs_in_pieces() const {
  return !(opts_.context_given || opts_.after_context > 0 || opts_.before_context > 0);
}

bool GrepMatcher::run_piece(std::string_view text, std::string_view name, std::string& out, StopCheck& stop,
                            bool& group_printed, Progress& progress, bool last) const {
  // A local copy that take advances; it is written back into progress after the scan.
  long long selected = progress.selected;
  const long long lines_before = progress.lines;
  // only line numbers need the lines counted (the pieces are whole lines)
  if (!last && opts_.line_number) progress.lines += static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
  const bool list_only = opts_.files_with_matches || opts_.files_without_match;
  // The mark is ':' for selected lines and '-' for context lines; -Z replaces only the mark after
  // the file name with a zero byte.
  auto emit_prefix = [&](long long n, char mark = ':') {
    if (opts_.with_filename) {
      out.append(name);
      out += opts_.null_after_name ? '\0' : mark;
    }
    if (opts_.line_number) {
      out += std::to_string(n);
      out += mark;
    }
  };
  // Context lines (-A/-B/-C, also of 0 lines): groups of printed lines are separated by "--",
  // also across inputs.
  const bool context = (opts_.context_given || opts_.after_context > 0 || opts_.before_context > 0) &&
                       !opts_.count && !opts_.quiet && !list_only && !opts_.only_matching;
  long long last_printed = 0;  // line number of the last line printed, 0 for none
  auto print_context_line = [&](std::string_view line, long long n, char mark) {
    if ((last_printed > 0 ? n > last_printed + 1 : group_printed) && opts_.group_separator)
      out += *opts_.group_separator + "\n";
    emit_prefix(n, mark);
    out.append(line);
    out += '\n';
    last_printed = n;
    group_printed = true;
  };
  // Handles one selected line; returns false when the scan should stop.
  auto take = [&](std::string_view line, long long line_no) {
    ++selected;
    // -q, -l and -L need only the first selected line; done tells the caller to feed no more
    // pieces.
    if (opts_.quiet || list_only) {
      progress.done = true;
      return false;
    }
    if (!opts_.count) {
      if (opts_.only_matching) {
        // With -v or an empty pattern, -o prints nothing for the line, but the line still counts
        // as selected.
        if (!opts_.invert && !match_all_) {
          Match m;
          size_t from = 0;
          while (from <= line.size() && find_in_line(line, from, m, stop)) {
            // A zero-length match is skipped by moving one byte past its start, so the loop always
            // advances.
            if (m.end == m.begin) {
              from = m.begin + 1;
              continue;
            }
            emit_prefix(line_no);
            out.append(line.substr(m.begin, m.end - m.begin));
            out += '\n';
            from = m.end;
          }
        }
      } else if (context) {
        print_context_line(line, line_no, ':');
      } else {
        emit_prefix(line_no);
        out.append(line);
        out += '\n';
      }
    }
    // selected began at progress.selected, so -m counts across all pieces of the input.
    if (opts_.max_count && selected >= *opts_.max_count) {
      progress.done = true;
      return false;
    }
    return true;
  };
  // With -m 0 or less, nothing is selected and no summary is written.
  if (opts_.max_count && *opts_.max_count <= 0) return false;

  // When every match must contain some literal bytes, jump between their occurrences in the
  // whole buffer and look only at the lines holding them.
  std::string_view needle;
  bool needle_icase = false;
  // The jump search applies only with one pattern and no match-all, -v or context, because those
  // cases must look at every line.
  if (patterns_.size() == 1 && !match_all_ && !opts_.invert && !context) {
    const Pattern& p = patterns_[0];
    needle = p.is_literal() ? std::string_view(p.literal()) : std::string_view(p.required());
    needle_icase = p.icase();
  }
  size_t pos = 0;
  if (!needle.empty()) {
    const Pattern& p = patterns_[0];
    // A hit on a plain literal is itself a match unless -w or -x still has to check it.
    const bool literal_hit_is_match = p.is_literal() && !opts_.word && !opts_.line_regexp;
    long long line_no = lines_before + 1;
    size_t counted = 0;  // line_no is the number of the line starting at `counted`
    const char* base = text.data();
    while (pos < text.size()) {
      size_t at = find_bytes(text, needle, pos, needle_icase);
      if (at == std::string_view::npos) break;
      const void* prev_nl = at > pos ? memrchr(base + pos, '\n', at - pos) : nullptr;
      // pos is always the start of a line, so with no newline between pos and the hit, the line
      // starts at pos.
      size_t ls = prev_nl ? static_cast<const char*>(prev_nl) - base + 1 : pos;
      const void* next_nl = memchr(base + at, '\n', text.size() - at);
      size_t le = next_nl ? static_cast<const char*>(next_nl) - base : text.size();
      // The scan resumes after this line, so a line holding several hits is taken at most once.
      pos = le + 1;
      std::string_view line = text.substr(ls, le - ls);
      if (stop.tick(le - ls + 1)) break;
      Match m;
      // The required bytes being present does not prove a match, so the full matcher decides.
      if (!literal_hit_is_match && !find_in_line(line, 0, m, stop)) {
        if (stop.stopped()) break;
        continue;
      }
      if (opts_.line_number) {
        // Newlines are counted only from where the last count stopped up to this line's start, so
        // the text is counted once in total however many lines are hit.
        for (size_t k = counted; k < ls; ++k) line_no += base[k] == '\n';
        counted = ls;
      }
      if (!take(line, line_no)) break;
    }
  } else {
    long long line_no = lines_before;
    // Holds at most before_context of the latest unselected lines that were not printed as
    // trailing context.
    std::vector<std::pair<long long, std::string_view>> before;  // recent unselected lines
    long long after_left = 0;
    while (pos < text.size()) {
      const void* nlp = memchr(text.data() + pos, '\n', text.size() - pos);
      size_t le = nlp ? static_cast<const char*>(nlp) - text.data() : text.size();
      std::string_view line = text.substr(pos, le - pos);
      ++line_no;
      pos = le + 1;
      if (stop.tick(line.size() + 1)) break;
      Match m;
      bool hit = match_all_ || find_in_line(line, 0, m, stop);
      if (stop.stopped()) break;
      // A line is unselected when its match result equals -v: a miss without -v, a hit with it.
      if (hit == opts_.invert) {
        if (context) {
          if (after_left > 0) {
            print_context_line(line, line_no, '-');
            --after_left;
          } else if (opts_.before_context > 0) {
            before.emplace_back(line_no, line);
            if (static_cast<long long>(before.size()) > opts_.before_context) before.erase(before.begin());
          }
        }
        continue;
      }
      if (context) {
        for (auto& [n, l] : before)
          if (n > last_printed) print_context_line(l, n, '-');
        before.clear();
        after_left = opts_.after_context;
      }
      if (!take(line, line_no)) {
        // -m: the lines after the last selected one still appear as its trailing context.
        if (context && !opts_.quiet && !list_only) {
          while (after_left-- > 0 && pos < text.size()) {
            const void* next = memchr(text.data() + pos, '\n', text.size() - pos);
            size_t end = next ? static_cast<const char*>(next) - text.data() : text.size();
            print_context_line(text.substr(pos, end - pos), ++line_no, '-');
            pos = end + 1;
          }
        }
        break;
      }
    }
  }

  progress.selected = selected;
  // -q writes no summary; an early stop and any piece but the last also return before the
  // summaries.
  if (opts_.quiet) return selected > 0;
  if (stop.stopped()) return selected > 0;
  if (!last) return selected > 0;
  if (opts_.files_with_matches) {
    if (selected > 0) {
      out.append(name);
      out += opts_.null_after_name ? '\0' : '\n';
    }
  } else if (opts_.files_without_match) {
    if (selected == 0) {
      out.append(name);
      out += opts_.null_after_name ? '\0' : '\n';
    }
  } else if (opts_.count) {
    // With several files -c prints, for example, "a.txt:3", and -Z puts a zero byte in place of
    // the ':'.
    if (opts_.with_filename) {
      out.append(name);
      out += opts_.null_after_name ? '\0' : ':';
    }
    out += std::to_string(selected);
    out += '\n';
  }
  return selected > 0;
}

}  // namespace kivo::shell::textproc
