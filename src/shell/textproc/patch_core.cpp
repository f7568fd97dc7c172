/*
 * Parses unified diffs into per-file patches and applies their hunks to text held in memory.
 * parse_unified_diff splits the input into lines, treats a "---", "+++", "@@" triple as a file
 * header, reads each hunk header with parse_range and takes body lines until both sides' counts
 * are met; other lines build the next file's preamble. apply_hunks turns each hunk into its old
 * and new sides with sides_of, finds where the old side fits with locate, and copies untouched
 * lines and the new side into the output. Hunks must come in file order: each is searched only at
 * or after the point the previous one ended, and the previous hunk's offset shifts where the next
 * is expected.
 */
#include "shell/textproc/patch_core.hpp"

#include <algorithm>
#include <charconv>

namespace kivo::shell::textproc {

namespace {

// Returns views into `text`, not copies. "a\nb" gives ["a","b"] with final_newline false; "a\n"
// gives ["a"] with true; empty text gives no lines and true.
std::vector<std::string_view> split_lines(std::string_view text, bool& final_newline) {
  std::vector<std::string_view> out;
  final_newline = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      final_newline = false;
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// "a/f.txt\t2024-01-01 ..." -> name "a/f.txt", stamp "\t2024-01-01 ..."; a C-quoted name is unquoted.
void split_name(std::string_view rest, std::string& name, std::string& stamp) {
  // A quoted name turns \n and \t into their control characters and keeps any other escaped
  // character as is; the stamp is whatever follows the closing quote, or empty when no closing
  // quote is found.
  if (!rest.empty() && rest[0] == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        char c = rest[++i];
        name += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
        name += rest[i];
      }
    }
    stamp = std::string(rest.substr(std::min(rest.size(), i + 1)));
    return;
  }
  std::size_t tab = rest.find('\t');
  // Without a tab only trailing spaces and carriage returns are stripped, and `stamp` is left
  // unchanged.
  if (tab == std::string_view::npos) {
    // no tab: the name ends at the first blank of a trailing date, if any
    std::string_view r = rest;
    while (!r.empty() && (r.back() == ' ' || r.back() == '\r')) r.remove_suffix(1);
    name = std::string(r);
    return;
  }
  name = std::string(rest.substr(0, tab));
  stamp = std::string(rest.substr(tab));
}

// A side named /dev/null or stamped at the epoch counts as absent, which marks the patch as
// creating or deleting the file.
bool names_nothing(const std::string& name, const std::string& stamp) {
  return name == "/dev/null" || stamp.find("1970-01-01 00:00:00") != std::string::npos;
}

// "-l,s" or "-l" (count 1)
bool parse_range(std::string_view t, std::size_t& start, std::size_t& count) {
  // "12,3" gives start 12 and count 3; "12" gives count 1. Any character left over on either
  // number makes the range invalid.
  std::size_t comma = t.find(',');
  std::string_view a = t.substr(0, comma);
  auto r = std::from_chars(a.data(), a.data() + a.size(), start);
  if (r.ec != std::errc() || r.ptr != a.data() + a.size()) return false;
  count = 1;
  if (comma != std::string_view::npos) {
    std::string_view b = t.substr(comma + 1);
    auto r2 = std::from_chars(b.data(), b.data() + b.size(), count);
    if (r2.ec != std::errc() || r2.ptr != b.data() + b.size()) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<FilePatch>> parse_unified_diff(std::string_view text, std::string& error) {
  bool final_newline = true;
  auto lines = split_lines(text, final_newline);
  std::vector<FilePatch> out;
  std::string preamble;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view l = lines[i];
    // A file patch begins only where these three prefixes sit on consecutive lines; any other line
    // goes to the preamble.
    if (l.rfind("--- ", 0) == 0 && i + 1 < lines.size() && lines[i + 1].rfind("+++ ", 0) == 0 &&
        i + 2 < lines.size() && lines[i + 2].rfind("@@ ", 0) == 0) {
      FilePatch fp;
      // The 1-based line of the "---" header.
      fp.header_line = i + 1;
      split_name(l.substr(4), fp.old_name, fp.old_stamp);
      split_name(lines[i + 1].substr(4), fp.new_name, fp.new_stamp);
      fp.creates = names_nothing(fp.old_name, fp.old_stamp);
      fp.deletes = names_nothing(fp.new_name, fp.new_stamp);
      fp.preamble = preamble + std::string(l) + "\n" + std::string(lines[i + 1]) + "\n";
      preamble.clear();
      i += 2;
      while (i < lines.size() && lines[i].rfind("@@ ", 0) == 0) {
        std::string_view h = lines[i];
        PatchHunk hunk;
        // For "@@ -3,2 +3,4 @@" the old range is the text between '-' and " +" ("3,2"), the new
        // range the text between " +" and " @@" ("3,4").
        std::size_t minus = h.find('-'), plus = h.find(" +"), close = h.find(" @@", 3);
        if (minus == std::string_view::npos || plus == std::string_view::npos || close == std::string_view::npos ||
            !parse_range(h.substr(minus + 1, plus - minus - 1), hunk.old_start, hunk.old_count) ||
            !parse_range(h.substr(plus + 2, close - plus - 2), hunk.new_start, hunk.new_count)) {
          error = "malformed patch at line " + std::to_string(i + 1) + ": " + std::string(h);
          return std::nullopt;
        }
        hunk.text = std::string(h) + "\n";
        ++i;
        std::size_t old_seen = 0, new_seen = 0;
        // Lines past the counts belong to the next hunk or to the preamble.
        while (i < lines.size() && (old_seen < hunk.old_count || new_seen < hunk.new_count)) {
          std::string_view b = lines[i];
          char kind = b.empty() ? ' ' : b[0];  // an empty line is empty context (some tools strip the blank)
          if (kind == '\\') {
            // Inside the body a marker after a '+' line flags the new side; after any other line
            // it flags only the old side.
            if (!hunk.lines.empty()) (hunk.lines.back()[0] == '+' ? hunk.new_no_newline : hunk.old_no_newline) = true;
            hunk.text += std::string(b) + "\n";
            ++i;
            continue;
          }
          if (kind != ' ' && kind != '-' && kind != '+') {
            error = "malformed patch at line " + std::to_string(i + 1) + ": " + std::string(b);
            return std::nullopt;
          }
          if (kind != '+') ++old_seen;
          if (kind != '-') ++new_seen;
          // An empty line is stored as " " so that every stored line has a first character for
          // sides_of to read.
          hunk.lines.push_back(b.empty() ? std::string(" ") : std::string(b));
          hunk.text += std::string(b) + "\n";
          ++i;
        }
        // a "\ No newline" marker right after the hunk's last line
        if (i < lines.size() && !lines[i].empty() && lines[i][0] == '\\') {
          if (!hunk.lines.empty()) {
            char k = hunk.lines.back()[0];
            if (k == '+') hunk.new_no_newline = true;
            else if (k == '-') hunk.old_no_newline = true;
            else hunk.old_no_newline = hunk.new_no_newline = true;
          }
          hunk.text += std::string(lines[i]) + "\n";
          ++i;
        }
        // Counts still unmet here mean the input ran out mid-hunk.
        if (old_seen < hunk.old_count || new_seen < hunk.new_count) {
          error = "unexpected end of file in patch";
          return std::nullopt;
        }
        fp.hunks.push_back(std::move(hunk));
      }
      out.push_back(std::move(fp));
      continue;
    }
    preamble += std::string(l) + "\n";
    // a new file's own headers start its preamble afresh
    if (l.rfind("diff ", 0) == 0 || l.rfind("Index: ", 0) == 0) preamble = std::string(l) + "\n";
    ++i;
  }
  return out;
}

namespace {

// One hunk's two sides, seen from the direction it is applied in.
struct Sides {
  std::vector<std::string_view> old_lines, new_lines;
  std::size_t lead = 0, trail = 0;  // context lines at the start and the end
  bool old_no_newline = false, new_no_newline = false;
  std::size_t old_start = 0, new_start = 0;
};

// Reversing swaps the roles of '+' and '-', including the no-newline flags and start lines. The
// views point into `h.lines`, so the result must not outlive the hunk.
Sides sides_of(const PatchHunk& h, bool reverse) {
  Sides s;
  const char remove = reverse ? '+' : '-', add = reverse ? '-' : '+';
  for (const auto& l : h.lines) {
    std::string_view body = std::string_view(l).substr(1);
    if (l[0] == ' ' || l[0] == remove) s.old_lines.push_back(body);
    if (l[0] == ' ' || l[0] == add) s.new_lines.push_back(body);
  }
  while (s.lead < h.lines.size() && h.lines[s.lead][0] == ' ') ++s.lead;
  // The trailing count stops at lines already counted as leading, so a hunk of three context lines
  // has lead 3 and trail 0.
  while (s.trail < h.lines.size() - std::min(h.lines.size(), s.lead) && h.lines[h.lines.size() - 1 - s.trail][0] == ' ')
    ++s.trail;
  s.old_no_newline = reverse ? h.new_no_newline : h.old_no_newline;
  s.new_no_newline = reverse ? h.old_no_newline : h.new_no_newline;
  s.old_start = reverse ? h.new_start : h.old_start;
  s.new_start = reverse ? h.old_start : h.new_start;
  return s;
}

bool matches_at(const std::vector<std::string_view>& file, std::size_t at, const std::vector<std::string_view>& want,
                std::size_t from, std::size_t to) {
  if (at + (to - from) > file.size()) return false;
  for (std::size_t k = from; k < to; ++k)
    if (file[at + k - from] != want[k]) return false;
  return true;
}

// Where the old side (less `fuzz` context lines at each end) fits, searching outwards from
// `expected` and never before `min_pos`; returns the position of the untrimmed start.
std::optional<std::size_t> locate(const std::vector<std::string_view>& file, const Sides& s, std::size_t expected,
                                  std::size_t min_pos, int fuzz, StopCheck& stop) {
  const std::size_t cut_lead = std::min<std::size_t>(static_cast<std::size_t>(fuzz), s.lead);
  const std::size_t cut_trail = std::min<std::size_t>(static_cast<std::size_t>(fuzz), s.trail);
  // Dropping more context than the old side has leaves nothing to match.
  if (cut_lead + cut_trail > s.old_lines.size()) return std::nullopt;
  const std::size_t from = cut_lead, to = s.old_lines.size() - cut_trail;
  const std::size_t span = to - from;
  if (span > file.size()) return std::nullopt;
  const std::size_t last = file.size() - span;
  auto fits = [&](std::size_t at) {
    // `at` is where the trimmed lines start
    return at <= last && matches_at(file, at, s.old_lines, from, to);
  };
  // `want` is where the trimmed lines would start if the hunk landed exactly, clamped to the last
  // place they fit.
  const std::size_t want = std::min(expected + cut_lead, last);
  // Candidates alternate outwards: with want 5 the order is 5, 6, 4, 7, 3, and the loop ends once
  // neither direction is in range.
  for (std::size_t d = 0; d <= file.size() + 1; ++d) {
    if (stop.tick(span + 1)) return std::nullopt;
    bool in_range = false;
    if (want + d <= last) {
      in_range = true;
      // Adding cut_lead keeps the untrimmed start at or after `min_pos`, so a hunk never overlaps
      // text an earlier hunk consumed.
      if (want + d >= min_pos + cut_lead && fits(want + d)) return want + d - cut_lead;
    }
    if (d > 0 && d <= want) {
      in_range = true;
      if (want - d >= min_pos + cut_lead && fits(want - d)) return want - d - cut_lead;
    }
    if (!in_range) break;
  }
  return std::nullopt;
}

}  // namespace

ApplyOutcome apply_hunks(std::string_view original, const std::vector<PatchHunk>& hunks, bool reverse, int max_fuzz,
                         StopCheck& stop) {
  bool final_newline = true;
  auto file = split_lines(original, final_newline);
  ApplyOutcome res;
  std::vector<std::string_view> out;
  std::size_t cursor = 0;     // lines of `file` copied so far
  long long last_offset = 0;  // where the previous hunk landed relative to where it was meant
  for (const auto& h : hunks) {
    Sides s = sides_of(h, reverse);
    HunkOutcome o;
    // 1-based start; a hunk that only adds text goes after line `start`
    long long start0 = s.old_lines.empty() ? static_cast<long long>(s.old_start)
                                           : static_cast<long long>(s.old_start) - 1;
    // With old_start 10 (start0 9) and a previous hunk that landed 2 lines late, the search starts
    // at 11.
    long long expected = std::max<long long>(0, start0 + last_offset);
    std::optional<std::size_t> at;
    int fuzz = 0;
    // Fuzz grows from 0 to max_fuzz; the break on success keeps `fuzz` at the value that matched.
    // A hunk without context is tried once.
    for (; fuzz <= max_fuzz && !at; ++fuzz) {
      at = locate(file, s, static_cast<std::size_t>(expected), cursor, fuzz, stop);
      if (at) break;
      if (s.lead == 0 && s.trail == 0) break;  // nothing to ignore
    }
    if (!at) {
      // A hunk that fits nowhere leaves the file unchanged and gets a default outcome; later hunks
      // are still tried.
      res.hunks.push_back(o);
      continue;
    }
    const std::size_t cut_lead = std::min<std::size_t>(static_cast<std::size_t>(fuzz), s.lead);
    const std::size_t cut_trail = std::min<std::size_t>(static_cast<std::size_t>(fuzz), s.trail);
    const std::size_t match_start = *at + cut_lead;
    const std::size_t match_len = s.old_lines.size() - cut_lead - cut_trail;
    // Copies the untouched lines up to the match, then the new side less the context dropped by
    // fuzz; the dropped context lines stay in the file and are copied later as ordinary lines.
    out.insert(out.end(), file.begin() + static_cast<long>(cursor), file.begin() + static_cast<long>(match_start));
    out.insert(out.end(), s.new_lines.begin() + static_cast<long>(cut_lead),
               s.new_lines.end() - static_cast<long>(cut_trail));
    cursor = match_start + match_len;
    // Only a match that reaches the file's end, including its final context, decides from the hunk
    // whether the result ends with a newline.
    if (cursor == file.size() && cut_trail == 0) final_newline = !s.new_no_newline;
    o.applied = true;
    o.fuzz = fuzz;
    // The offset compares the untrimmed start with start0; the reported line is the new start
    // moved by that offset, never below 0.
    o.offset = static_cast<long long>(*at) - start0;
    last_offset = o.offset;
    o.at = static_cast<std::size_t>(std::max<long long>(0, static_cast<long long>(s.new_start) + o.offset));
    res.hunks.push_back(o);
  }
  out.insert(out.end(), file.begin() + static_cast<long>(cursor), file.end());
  // Lines are rejoined with newlines; the last gets one only if final_newline holds.
  for (std::size_t k = 0; k < out.size(); ++k) {
    res.text += out[k];
    if (k + 1 < out.size() || final_newline) res.text += '\n';
  }
  return res;
}

// True when the hunk's old side does not fit exactly as given, with no fuzz, but its swapped side
// does, both searched near the swapped side's start.
bool looks_reversed(std::string_view original, const PatchHunk& hunk, bool reverse) {
  bool final_newline = true;
  auto file = split_lines(original, final_newline);
  StopCheck never;
  Sides forward = sides_of(hunk, reverse);
  Sides backward = sides_of(hunk, !reverse);
  // A swapped side with no lines would fit anywhere, so it proves nothing.
  if (backward.old_lines.empty()) return false;
  // Converts the 1-based start to 0-based; a start of 0 stays 0.
  const std::size_t start = backward.old_start ? backward.old_start - 1 : 0;
  return !locate(file, forward, start, 0, 0, never) && locate(file, backward, start, 0, 0, never).has_value();
}

}  // namespace kivo::shell::textproc
