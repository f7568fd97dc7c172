#include "shell/textproc/diff_core.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kivo::shell::textproc {

namespace {

struct Lines {
  std::vector<std::string_view> text;
  std::vector<std::string> key;  // comparison form
  bool missing_final_newline = false;
};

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

// Myers' greedy algorithm over a[a0, a1) and b[b0, b1); appends the edit script to `ops`.
// Returns false (appending nothing) when the search would need more than `budget` saved
// entries, so that very different large inputs cannot exhaust memory.
bool myers(const std::vector<std::string>& a, size_t a0, size_t a1,
           const std::vector<std::string>& b, size_t b0, size_t b1, std::vector<Op>& ops,
           size_t budget) {
  const int n = static_cast<int>(a1 - a0), m = static_cast<int>(b1 - b0);
  const int max = n + m;
  std::vector<int> v(2 * static_cast<size_t>(max) + 2, 0);
  // trace[d] holds v[-d .. d] as it was before step d.
  std::vector<std::vector<int>> trace;
  size_t saved = 0;
  int found_d = -1;
  for (int d = 0; d <= max; ++d) {
    saved += 2 * static_cast<size_t>(d) + 1;
    if (saved > budget) return false;
    trace.emplace_back(v.begin() + (max - d), v.begin() + (max + d + 1));
    for (int k = -d; k <= d; k += 2) {
      int x;
      if (k == -d || (k != d && v[max + k - 1] < v[max + k + 1])) x = v[max + k + 1];
      else x = v[max + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[a0 + x] == b[b0 + y]) {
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
  std::vector<Op> rev;
  int x = n, y = m;
  for (int d = found_d; d > 0; --d) {
    const auto& vd = trace[static_cast<size_t>(d)];  // index k + d
    auto at = [&](int k) { return vd[static_cast<size_t>(k + d)]; };
    int k = x - y;
    int prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int prev_x = at(prev_k);
    int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      rev.push_back(Op::Equal);
      --x;
      --y;
    }
    if (x == prev_x) {
      rev.push_back(Op::Insert);
      --y;
    } else {
      rev.push_back(Op::Delete);
      --x;
    }
  }
  while (x > 0 && y > 0) {
    rev.push_back(Op::Equal);
    --x;
    --y;
  }
  ops.insert(ops.end(), rev.rbegin(), rev.rend());
  return true;
}

// Slides each run of changed lines of one side (`changed`) over the equal lines around it, as
// GNU diff does: up as far as it goes (merging with runs before it), down as far as it goes
// (merging with runs after it), repeated while the run grows; then back up to the last place
// where it lines up with a run of changes of the other side (`other`), if there is one. The
// lines changed stay as many and the script stays minimal; only which of equal lines count as
// changed moves.
void shift_boundaries(const std::vector<std::string>& lines, std::vector<char>& changed, const std::vector<char>& other) {
  const long n = static_cast<long>(changed.size());
  // gap[k]: the other side changed lines after its k-th unchanged line (before the next one).
  // Unchanged lines pair up in order, so a run that has k unchanged lines before it lines up
  // with the other side's changes exactly when gap[k].
  std::vector<char> gap(1, 0);
  for (char o : other) {
    if (o) gap.back() = 1;
    else gap.push_back(0);
  }
  auto c = [&](long x) { return x >= 0 && x < n && changed[static_cast<size_t>(x)]; };
  auto set = [&](long x, char v) { changed[static_cast<size_t>(x)] = v; };
  auto eq = [&](long x, long y) { return lines[static_cast<size_t>(x)] == lines[static_cast<size_t>(y)]; };
  long i = 0;
  size_t u = 0;  // unchanged lines before the run
  for (;;) {
    while (i < n && !c(i)) ++i, ++u;
    if (i == n) break;
    long start = i;
    while (c(i)) ++i;
    long runlength = 0, corresponding = n;
    do {
      runlength = i - start;
      while (start > 0 && eq(start - 1, i - 1)) {
        set(--start, 1);
        set(--i, 0);
        --u;
        while (c(start - 1)) --start;
      }
      corresponding = gap[u] ? i : n;
      while (i != n && eq(start, i)) {
        set(start++, 0);
        set(i++, 1);
        ++u;
        while (c(i)) ++i;
        if (gap[u]) corresponding = i;
      }
    } while (runlength != i - start);
    while (corresponding < i) {
      set(--start, 1);
      set(--i, 0);
      --u;
    }
  }
}

// The edit script from a to b: common head and tail first, Myers in between, and when that
// would cost too much memory the middle is shown as replaced whole (correct, not minimal).
std::vector<Op> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  std::vector<Op> ops(head, Op::Equal);
  constexpr size_t kBudget = 16u << 20;  // saved entries (ints) of the Myers trace
  if (!myers(a, head, a.size() - tail, b, head, b.size() - tail, ops, kBudget)) {
    ops.insert(ops.end(), a.size() - tail - head, Op::Delete);
    ops.insert(ops.end(), b.size() - tail - head, Op::Insert);
  }
  ops.insert(ops.end(), tail, Op::Equal);
  // Which lines of each side changed; the runs are then slid as GNU diff slides them, and the
  // script is read back with deletions before insertions in each run of changes (GNU's order).
  std::vector<char> del(a.size(), 0), ins(b.size(), 0);
  {
    size_t i = 0, j = 0;
    for (Op op : ops) {
      if (op == Op::Delete) del[i++] = 1;
      else if (op == Op::Insert) ins[j++] = 1;
      else ++i, ++j;
    }
  }
  shift_boundaries(a, del, ins);
  shift_boundaries(b, ins, del);
  ops.clear();
  for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if ((i < a.size() && del[i]) || (j < b.size() && ins[j])) {
      for (; i < a.size() && del[i]; ++i) ops.push_back(Op::Delete);
      for (; j < b.size() && ins[j]; ++j) ops.push_back(Op::Insert);
      continue;
    }
    ops.push_back(Op::Equal);
    ++i;
    ++j;
  }
  return ops;
}

std::string range_normal(int start, int count) {
  // start is 1-based first line; for count 0 it names the line before.
  if (count <= 1) return std::to_string(count == 0 ? start - 1 : start);
  return std::to_string(start) + "," + std::to_string(start + count - 1);
}

std::string range_unified(int start, int count) {
  if (count == 1) return std::to_string(start);
  if (count == 0) return std::to_string(start - 1) + ",0";
  return std::to_string(start) + "," + std::to_string(count);
}

// One line of one side in at most `limit` columns (tabs to the next multiple of 8, as spaces
// with `expand`, the last one cut at the limit); `col` ends where the text ends.
std::string clip_columns(std::string_view text, size_t limit, size_t& col, bool expand) {
  std::string out;
  col = 0;
  for (char ch : text) {
    const size_t next = ch == '\t' ? (col / 8 + 1) * 8 : col + 1;
    if (ch == '\t' && expand) {
      out.append(std::min(next, limit) - col, ' ');
      col = std::min(next, limit);
      if (next > limit) break;
      continue;
    }
    if (next > limit) break;
    out += ch;
    col = next;
  }
  return out;
}

// From column `col` to `to`: tabs while a tab stop is not past it, then spaces (only spaces
// with `spaces_only`).
void pad_to(std::string& out, size_t& col, size_t to, bool spaces_only) {
  if (!spaces_only)
    while ((col / 8 + 1) * 8 <= to) {
      out += '\t';
      col = (col / 8 + 1) * 8;
    }
  if (col < to) out.append(to - col, ' ');
  col = std::max(col, to);
}

// diff -y: GNU's columns for a width: the right side starts at a tab stop near the middle, the
// left side holds at most `half` columns, and the mark sits between.
std::string side_by_side(const Lines& a, const Lines& b, const std::vector<Op>& ops, const DiffOptions& o) {
  // (with -t the columns are reckoned with tab stops of one column)
  const size_t w = static_cast<size_t>(std::max(1, o.width));
  const size_t tab = o.expand_tabs ? 1 : 8;
  const size_t off = (w + tab + 3) / (2 * tab) * tab;
  const size_t half = std::min(off >= 3 ? off - 3 : 0, w > off ? w - off : 0);
  const size_t right = half ? off : w;
  const size_t mark = (half + right - 1) / 2;
  std::string out;
  auto row = [&](const std::string_view* left, char sign, const std::string_view* other) {
    size_t col = 0;
    if (left) out += clip_columns(*left, half, col, o.expand_tabs);
    // the right side, after padding, unless its line is empty
    auto put_right = [&] {
      size_t rcol = 0;
      if (other->empty()) return;
      std::string text = clip_columns(*other, w > right ? w - right : 0, rcol, o.expand_tabs);
      pad_to(out, col, right, o.expand_tabs);
      out += text;
    };
    if (sign == ' ' && !o.left_column) {
      if (other) put_right();
    } else {
      pad_to(out, col, mark, o.expand_tabs);
      out += sign == ' ' ? '(' : sign;
      ++col;
      if (other && sign != ' ') put_right();
    }
    out += '\n';
  };
  size_t i = 0, j = 0;
  for (size_t k = 0; k < ops.size();) {
    if (ops[k] == Op::Equal) {
      if (!o.suppress_common) row(&a.text[i], ' ', &b.text[j]);
      ++i, ++j, ++k;
      continue;
    }
    size_t dels = 0, inss = 0;
    for (; k < ops.size() && ops[k] != Op::Equal; ++k) (ops[k] == Op::Delete ? dels : inss)++;
    const size_t pairs = std::min(dels, inss);
    for (size_t p = 0; p < pairs; ++p) row(&a.text[i + p], '|', &b.text[j + p]);
    for (size_t p = pairs; p < dels; ++p) row(&a.text[i + p], '<', nullptr);
    for (size_t p = pairs; p < inss; ++p) row(nullptr, '>', &b.text[j + p]);
    i += dels;
    j += inss;
  }
  return out;
}

}  // namespace

std::string diff_text(std::string_view ta, std::string_view tb, const DiffOptions& o) {
  Lines a = split(ta, o), b = split(tb, o);
  // The final lines differ when only one of them lacks its newline.
  if (a.missing_final_newline != b.missing_final_newline) {
    if (a.missing_final_newline && !a.key.empty()) a.key.back() += '\x01';
    if (b.missing_final_newline && !b.key.empty()) b.key.back() += '\x01';
  }
  auto ops = edit_script(a.key, b.key);
  if (o.side_by_side) return side_by_side(a, b, ops, o);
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

}  // namespace kivo::shell::textproc
