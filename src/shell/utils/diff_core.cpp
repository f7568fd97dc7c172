/*
 * Computes a line diff of two texts and renders it in normal or unified format, returning an empty
 * string when nothing differs. Each text is split into lines, and each line gets a comparison key
 * shaped by the whitespace and case options. The keys feed a Myers shortest edit script, whose
 * runs of non-equal steps become change ranges; with ignore_blank_lines, changes touching only
 * empty lines are dropped. The output is then either normal-format commands with < and > lines, or
 * a labelled header followed by unified hunks with merged context.
 */
#include "shell/utils/diff_core.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kivo::shell::utils {

namespace {

// text holds views into the caller's input, so the input must outlive a Lines; key[i] is the
// comparison form of text[i].
struct Lines {
  std::vector<std::string_view> text;
  std::vector<std::string> key;  // comparison form
  bool missing_final_newline = false;
};

// A final newline adds no empty line, so "a\nb" gives ["a","b"] with missing_final_newline set,
// and "a\n" gives ["a"]. Empty input gives no lines.
Lines split(std::string_view t, const DiffOptions& o) {
  Lines l;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) {
      l.text.push_back(t.substr(pos));
      l.missing_final_newline = true;
      break;
    }
    l.text.push_back(t.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (auto s : l.text) {
    std::string k;
    bool in_space = false;
    for (char c : s) {
      bool sp = c == ' ' || c == '\t';
      if (o.ignore_all_space && sp) continue;
      // ignore_all_space is tested first and wins. Here a run of spaces or tabs becomes one space
      // only when a later character follows, so "  a  b " keys as " a b".
      if (o.ignore_space_change && sp) {
        in_space = true;
        continue;
      }
      if (in_space) {
        k += ' ';
        in_space = false;
      }
      k += o.ignore_case ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    }
    l.key.push_back(std::move(k));
  }
  return l;
}

enum class Op { Equal, Delete, Insert };

// Myers' greedy algorithm; returns the edit script from a to b.
std::vector<Op> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int max = n + m;
  // v[max+k] is the furthest x on diagonal k, and its size covers k from -max-1 to max+1. trace
  // keeps v as it was before each round for the backtrack.
  std::vector<int> v(2 * max + 2, 0);
  std::vector<std::vector<int>> trace;
  int found_d = -1;
  for (int d = 0; d <= max; ++d) {
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      int x;
      // Step down (an insertion) from diagonal k+1, or right (a deletion) from k-1, whichever
      // reached further.
      if (k == -d || (k != d && v[max + k - 1] < v[max + k + 1])) x = v[max + k + 1];
      else x = v[max + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[max + k] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
    if (found_d >= 0) break;
  }
  std::vector<Op> ops;
  int x = n, y = m;
  for (int d = found_d; d > 0; --d) {
    const auto& vd = trace[d];
    int k = x - y;
    int prev_k = (k == -d || (k != d && vd[max + k - 1] < vd[max + k + 1])) ? k + 1 : k - 1;
    int prev_x = vd[max + prev_k];
    int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      ops.push_back(Op::Equal);
      --x;
      --y;
    }
    // An unchanged x means the step was downward, which inserts b[y-1].
    if (x == prev_x) {
      ops.push_back(Op::Insert);
      --y;
    } else {
      ops.push_back(Op::Delete);
      --x;
    }
  }
  // This is the snake of round 0, the common prefix.
  while (x > 0 && y > 0) {
    ops.push_back(Op::Equal);
    --x;
    --y;
  }
  std::reverse(ops.begin(), ops.end());
  // Within each run of changes put deletions before insertions (GNU's order).
  for (size_t i = 0; i < ops.size();) {
    if (ops[i] == Op::Equal) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < ops.size() && ops[j] != Op::Equal) ++j;
    // Reordering inside a run leaves the counts of deletions and insertions, and so the hunk
    // ranges, unchanged.
    std::stable_partition(ops.begin() + i, ops.begin() + j, [](Op o) { return o == Op::Delete; });
    i = j;
  }
  return ops;
}

// For example, (5,0) gives "4", (3,1) gives "3", and (3,4) gives "3,6".
std::string range_normal(int start, int count) {
  // start is 1-based first line; for count 0 it names the line before.
  if (count <= 1) return std::to_string(count == 0 ? start - 1 : start);
  return std::to_string(start) + "," + std::to_string(start + count - 1);
}

// For example, (5,0) gives "4,0" and (3,4) gives "3,4".
std::string range_unified(int start, int count) {
  if (count == 1) return std::to_string(start);
  if (count == 0) return std::to_string(start - 1) + ",0";
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string diff_text(std::string_view ta, std::string_view tb, const DiffOptions& o) {
  Lines a = split(ta, o), b = split(tb, o);
  // The final lines differ when only one of them lacks its newline.
  if (a.missing_final_newline != b.missing_final_newline) {
    // The marker byte makes "x" and "x\n" compare unequal, so the missing newline shows up as a
    // change.
    if (a.missing_final_newline && !a.key.empty()) a.key.back() += '\x01';
    if (b.missing_final_newline && !b.key.empty()) b.key.back() += '\x01';
  }
  auto ops = edit_script(a.key, b.key);
  if (std::all_of(ops.begin(), ops.end(), [](Op op) { return op == Op::Equal; })) return "";

  struct Hunk {
    int a0, a1, b0, b1;  // half-open index ranges of the change
  };
  std::vector<Hunk> changes;
  {
    int i = 0, j = 0;
    for (size_t k = 0; k < ops.size();) {
      if (ops[k] == Op::Equal) {
        ++i;
        ++j;
        ++k;
        continue;
      }
      Hunk h{i, i, j, j};
      while (k < ops.size() && ops[k] != Op::Equal) {
        if (ops[k] == Op::Delete) ++i;
        else ++j;
        ++k;
      }
      h.a1 = i;
      h.b1 = j;
      // The test reads raw text rather than key, so a line of spaces is not blank. A skipped
      // change has already advanced i and j.
      if (o.ignore_blank_lines) {
        bool all_blank = true;
        for (int x = h.a0; x < h.a1; ++x) all_blank &= a.text[x].empty();
        for (int y = h.b0; y < h.b1; ++y) all_blank &= b.text[y].empty();
        if (all_blank) continue;
      }
      changes.push_back(h);
    }
  }
  if (changes.empty()) return "";
  std::string out;
  // The marker follows the last line of a text that lacks its newline.
  auto line = [&](char prefix, const Lines& l, int idx, bool unified) {
    out += prefix;
    if (!unified) out += ' ';
    out.append(l.text[idx]);
    out += '\n';
    if (l.missing_final_newline && idx + 1 == static_cast<int>(l.text.size()))
      out += "\\ No newline at end of file\n";
  };
  if (!o.unified) {
    for (const auto& h : changes) {
      int na = h.a1 - h.a0, nb = h.b1 - h.b0;
      // For example, a0=2, a1=4, b0=b1=2 gives na=2, nb=0 and the command "3,4d2".
      char kind = na && nb ? 'c' : na ? 'd' : 'a';
      out += range_normal(h.a0 + 1, na) + kind + range_normal(h.b0 + 1, nb) + "\n";
      for (int x = h.a0; x < h.a1; ++x) line('<', a, x, false);
      if (na && nb) out += "---\n";
      for (int y = h.b0; y < h.b1; ++y) line('>', b, y, false);
    }
    return out;
  }
  out += "--- " + o.label_a + "\n+++ " + o.label_b + "\n";
  const int ctx = std::max(0, o.context);
  for (size_t k = 0; k < changes.size();) {
    // Merge changes whose context overlaps.
    size_t e = k;
    while (e + 1 < changes.size() && changes[e + 1].a0 - changes[e].a1 <= 2 * ctx) ++e;
    int a_start = std::max(0, changes[k].a0 - ctx);
    int b_start = std::max(0, changes[k].b0 - ctx);
    int a_end = std::min(static_cast<int>(a.text.size()), changes[e].a1 + ctx);
    int b_end = std::min(static_cast<int>(b.text.size()), changes[e].b1 + ctx);
    out += "@@ -" + range_unified(a_start + 1, a_end - a_start) + " +" +
           range_unified(b_start + 1, b_end - b_start) + " @@\n";
    int x = a_start, y = b_start;
    for (size_t c = k; c <= e; ++c) {
      // Lines between changes are equal, so x and y advance together.
      while (x < changes[c].a0) {
        line(' ', a, x++, true);
        ++y;
      }
      for (; x < changes[c].a1; ++x) line('-', a, x, true);
      for (; y < changes[c].b1; ++y) line('+', b, y, true);
    }
    while (x < a_end) {
      line(' ', a, x++, true);
      ++y;
    }
    k = e + 1;
  }
  return out;
}

}  // namespace kivo::shell::utils
