#include "shell/textproc/diff_core.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <unordered_map>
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

// Which lines of two sequences (lines as numbers: equal lines, equal numbers) a shortest edit
// script deletes and inserts, found as GNU diff finds it, so that among the many minimal
// scripts the same one is chosen: Myers' linear-space divide and conquer, which finds the
// middle snake by searching forward and backward at once (the forward search preferring a
// deletion, the backward one an insertion, on a tie), splits there and recurses on both
// halves after stripping their common head and tail. Work is counted; a part that would cost
// more than the budget is shown as replaced whole (correct, not minimal).
class ShortestEdit {
 public:
  ShortestEdit(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& del, std::vector<char>& ins)
      : a_(a), b_(b), del_(del), ins_(ins) {
    const size_t diagonals = a.size() + b.size() + 3;
    fd_.assign(diagonals, 0);
    bd_.assign(diagonals, 0);
  }

  void compare(long xoff, long xlim, long yoff, long ylim) {
    // Explicit stack: the halves nest as deep as the script is long.
    std::vector<std::array<long, 4>> todo{{xoff, xlim, yoff, ylim}};
    while (!todo.empty()) {
      auto [x0, x1, y0, y1] = todo.back();
      todo.pop_back();
      while (x0 < x1 && y0 < y1 && a_[x0] == b_[y0]) ++x0, ++y0;
      while (x0 < x1 && y0 < y1 && a_[x1 - 1] == b_[y1 - 1]) --x1, --y1;
      if (x0 == x1) {
        for (long y = y0; y < y1; ++y) ins_[y] = 1;
      } else if (y0 == y1) {
        for (long x = x0; x < x1; ++x) del_[x] = 1;
      } else {
        long xmid = 0, ymid = 0;
        if (!middle_snake(x0, x1, y0, y1, xmid, ymid)) {
          for (long x = x0; x < x1; ++x) del_[x] = 1;
          for (long y = y0; y < y1; ++y) ins_[y] = 1;
          continue;
        }
        // the first half is done first: pushed last
        todo.push_back({xmid, x1, ymid, y1});
        todo.push_back({x0, xmid, y0, ymid});
      }
    }
  }

 private:
  // Diagonal d (x - y) of the search, as an index of fd_/bd_.
  long& f(long d) { return fd_[static_cast<size_t>(d + off_)]; }
  long& bk(long d) { return bd_[static_cast<size_t>(d + off_)]; }

  // The point where a forward and a backward furthest-reaching path of a shortest script
  // through the box meet. False when the budget runs out first.
  bool middle_snake(long xoff, long xlim, long yoff, long ylim, long& xmid, long& ymid) {
    off_ = static_cast<long>(b_.size()) + 1;
    const long dmin = xoff - ylim, dmax = xlim - yoff;
    const long fmid = xoff - yoff, bmid = xlim - ylim;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    f(fmid) = xoff;
    bk(bmid) = xlim;
    for (;;) {
      if (work_ > kBudget) return false;
      // one step further forward
      if (fmin > dmin) f(--fmin - 1) = -1;
      else ++fmin;
      if (fmax < dmax) f(++fmax + 1) = -1;
      else --fmax;
      for (long d = fmax; d >= fmin; d -= 2) {
        const long tlo = f(d - 1), thi = f(d + 1);
        long x = tlo >= thi ? tlo + 1 : thi;
        long y = x - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        work_ += 1 + static_cast<std::uint64_t>(x - (tlo >= thi ? tlo + 1 : thi));
        f(d) = x;
        if (odd && bmin <= d && d <= bmax && bk(d) <= x) {
          xmid = x;
          ymid = y;
          return true;
        }
      }
      // one step further backward
      if (bmin > dmin) bk(--bmin - 1) = LONG_MAX;
      else ++bmin;
      if (bmax < dmax) bk(++bmax + 1) = LONG_MAX;
      else --bmax;
      for (long d = bmax; d >= bmin; d -= 2) {
        const long tlo = bk(d - 1), thi = bk(d + 1);
        long x = tlo < thi ? tlo : thi - 1;
        long y = x - d;
        const long start = x;
        while (xoff < x && yoff < y && a_[x - 1] == b_[y - 1]) --x, --y;
        work_ += 1 + static_cast<std::uint64_t>(start - x);
        bk(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= f(d)) {
          xmid = x;
          ymid = y;
          return true;
        }
      }
    }
  }

  // Steps of the searches over the whole comparison (each a few instructions): far past what
  // any text an agent diffs needs, well short of minutes of work.
  static constexpr std::uint64_t kBudget = 2'000'000'000;

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char>& del_;
  std::vector<char>& ins_;
  std::vector<long> fd_, bd_;
  long off_ = 0;
  std::uint64_t work_ = 0;
};

// Slides each run of changed lines of one side (`changed`) over the equal lines around it, as
// GNU diff does: up as far as it goes (merging with runs before it), down as far as it goes
// (merging with runs after it), repeated while the run grows; then back up to the last place
// where it lines up with a run of changes of the other side (`other`), if there is one. The
// lines changed stay as many and the script stays minimal; only which of equal lines count as
// changed moves.
void shift_boundaries(const std::vector<int>& lines, std::vector<char>& changed, const std::vector<char>& other) {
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

// Lines of one side that cannot take part in a match, which GNU diff marks changed before it
// searches, so that they do not steer which of several minimal scripts is found: a line with no
// equal on the other side; and a line with very many equals there (more than about the square
// root of the side's length), but only inside a run of such lines that starts and ends with
// one of the first kind and holds few of them. 1: never matched, 2: matched too often, 0: kept.
std::vector<char> lines_to_discard(const std::vector<int>& mine, const std::vector<long>& other_count) {
  const size_t n = mine.size();
  std::vector<char> discard(n, 0);
  size_t many = 5;
  for (size_t t = n / 64; (t >>= 2) > 0;) many *= 2;
  for (size_t i = 0; i < n; ++i) {
    const long matches = other_count[static_cast<size_t>(mine[i])];
    if (matches == 0) discard[i] = 1;
    else if (static_cast<size_t>(matches) > many) discard[i] = 2;
  }
  for (size_t i = 0; i < n; ++i) {
    if (discard[i] == 2) {
      discard[i] = 0;  // not inside a run that a never-matched line starts
      continue;
    }
    if (discard[i] == 0) continue;
    // A run of discardable lines from here; the often-matched ones at its end leave it.
    size_t j = i, often = 0;
    for (; j < n && discard[j] != 0; ++j) often += discard[j] == 2;
    while (j > i && discard[j - 1] == 2) discard[--j] = 0, --often;
    const size_t length = j - i;
    if (often * 4 > length) {
      for (size_t k = i; k < j; ++k)
        if (discard[k] == 2) discard[k] = 0;
    } else {
      // A stretch of `minimum` or more often-matched lines in a row stays (about the square
      // root of a quarter of the run).
      size_t minimum = 1;
      for (size_t t = length >> 2; (t >>= 2) > 0;) minimum <<= 1;
      ++minimum;
      for (size_t k = 0, row = 0; k < length; ++k) {
        if (discard[i + k] != 2) {
          row = 0;
        } else if (++row == minimum) {
          k -= row;  // back to the stretch's start: every line of it stays
        } else if (row > minimum) {
          discard[i + k] = 0;
        }
      }
      // Near each end of the run, until three never-matched lines in a row (or one at least
      // eight lines in), the often-matched lines stay.
      auto keep_near = [&](auto at) {
        for (size_t k = 0, row = 0; k < length; ++k) {
          char& d = discard[at(k)];
          if (k >= 8 && d == 1) break;
          if (d == 2) row = 0, d = 0;
          else if (d == 0) row = 0;
          else ++row;
          if (row == 3) break;
        }
      };
      keep_near([&](size_t k) { return i + k; });
      keep_near([&](size_t k) { return i + length - 1 - k; });
      i += length - 1;
    }
  }
  return discard;
}

// The edit script from a to b, with `horizon` lines of their common head and tail kept in the
// comparison (GNU diff keeps as many as the context it shows: none for the normal format):
// the rest of the head and tail is set aside, lines that cannot match are discarded, what is
// left is compared (GNU's choice among the shortest scripts), the runs of changes are slid
// within the compared part as GNU diff slides them, and the script is read back with deletions
// before insertions in each run of changes (GNU's order).
std::vector<Op> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t horizon) {
  std::unordered_map<std::string_view, int> number;
  auto numbered = [&](const std::vector<std::string>& lines) {
    std::vector<int> ids;
    ids.reserve(lines.size());
    for (const std::string& l : lines) ids.push_back(number.emplace(l, static_cast<int>(number.size())).first->second);
    return ids;
  };
  const std::vector<int> ia = numbered(a), ib = numbered(b);
  size_t head = 0;
  while (head < ia.size() && head < ib.size() && ia[head] == ib[head]) ++head;
  size_t tail = 0;
  while (tail < ia.size() - head && tail < ib.size() - head && ia[ia.size() - 1 - tail] == ib[ib.size() - 1 - tail])
    ++tail;
  head -= std::min(head, horizon);
  tail -= std::min(tail, horizon);
  const std::vector<int> mid_a(ia.begin() + static_cast<long>(head), ia.end() - static_cast<long>(tail));
  const std::vector<int> mid_b(ib.begin() + static_cast<long>(head), ib.end() - static_cast<long>(tail));
  std::vector<long> count_a(number.size(), 0), count_b(number.size(), 0);
  for (int id : mid_a) ++count_a[static_cast<size_t>(id)];
  for (int id : mid_b) ++count_b[static_cast<size_t>(id)];
  std::vector<char> del = lines_to_discard(mid_a, count_b), ins = lines_to_discard(mid_b, count_a);
  // What is not discarded is compared; `where` takes its indexes back to the part's.
  std::vector<int> kept_a, kept_b;
  std::vector<size_t> where_a, where_b;
  for (size_t i = 0; i < mid_a.size(); ++i) {
    del[i] = del[i] != 0;
    if (!del[i]) kept_a.push_back(mid_a[i]), where_a.push_back(i);
  }
  for (size_t i = 0; i < mid_b.size(); ++i) {
    ins[i] = ins[i] != 0;
    if (!ins[i]) kept_b.push_back(mid_b[i]), where_b.push_back(i);
  }
  std::vector<char> kept_del(kept_a.size(), 0), kept_ins(kept_b.size(), 0);
  ShortestEdit(kept_a, kept_b, kept_del, kept_ins)
      .compare(0, static_cast<long>(kept_a.size()), 0, static_cast<long>(kept_b.size()));
  for (size_t i = 0; i < kept_del.size(); ++i)
    if (kept_del[i]) del[where_a[i]] = 1;
  for (size_t i = 0; i < kept_ins.size(); ++i)
    if (kept_ins[i]) ins[where_b[i]] = 1;
  shift_boundaries(mid_a, del, ins);
  shift_boundaries(mid_b, ins, del);
  // Back to whole sides: the set-aside head and tail are unchanged.
  del.insert(del.begin(), head, 0);
  del.insert(del.end(), tail, 0);
  ins.insert(ins.begin(), head, 0);
  ins.insert(ins.end(), tail, 0);
  std::vector<Op> ops;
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
  // GNU keeps as much of the common head and tail in the comparison as the context it shows.
  const size_t horizon = o.unified ? static_cast<size_t>(std::max(o.context, 0)) : 0;
  auto ops = edit_script(a.key, b.key, horizon);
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
