#include "shell/textproc/layout_core.hpp"

#include <algorithm>
#include <limits>

#include "shell/textproc/utf8.hpp"

namespace kivo::shell::textproc {

namespace {

// The lines of `text`, each without its newline; `last_has_newline` tells whether the text
// ended with one.
std::vector<std::string_view> lines_of(std::string_view text, bool& last_has_newline) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  last_has_newline = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      last_has_newline = false;
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_wide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    if (d.len == 0) {
      ++w;
      ++i;
      continue;
    }
    w += is_wide(d.cp) ? 2 : 1;
    i += d.len;
  }
  return w;
}

// ------------------------------------------------------------------------------------------ fold

std::string fold_text(std::string_view text, const FoldOptions& o, StopCheck& stop) {
  std::string out;
  out.reserve(text.size() + text.size() / std::max<size_t>(o.width, 1));
  std::string line;  // what is pending since the last line break
  size_t column = 0;
  auto advance = [&](size_t col, char c) -> size_t {
    if (o.bytes) return col + 1;
    if (c == '\t') return col + 8 - col % 8;
    if (c == '\b') return col > 0 ? col - 1 : 0;
    if (c == '\r') return 0;
    return col + 1;
  };
  auto column_of = [&](std::string_view s) {
    size_t col = 0;
    for (char c : s) col = advance(col, c);
    return col;
  };
  for (char c : text) {
    if (c == '\n') {
      out += line;
      out += '\n';
      line.clear();
      column = 0;
      if (stop.tick()) return out;
      continue;
    }
    while (true) {
      size_t next = advance(column, c);
      // fits, or a character wider than the line on its own: it goes alone
      if (next <= o.width || line.empty()) {
        line += c;
        column = next;
        break;
      }
      size_t cut = line.size();
      if (o.spaces) {
        size_t blank = line.find_last_of(" \t");
        if (blank != std::string::npos) cut = blank + 1;
      }
      out.append(line, 0, cut);
      out += '\n';
      line.erase(0, cut);
      column = column_of(line);
    }
  }
  out += line;
  return out;
}

// ---------------------------------------------------------------------------- expand, unexpand

size_t TabStops::next(size_t column) const {
  if (stops.size() == 1) return column + stops[0] - column % stops[0];
  for (size_t s : stops)
    if (s > column) return s;
  return column + 1;  // past the last stop a tab is one space
}

bool TabStops::is_stop(size_t column) const {
  if (stops.size() == 1) return column % stops[0] == 0;
  return std::binary_search(stops.begin(), stops.end(), column);
}

std::optional<TabStops> parse_tab_stops(const std::vector<std::string>& values, std::string& error) {
  TabStops t;
  t.stops.clear();
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t e = v.find_first_of(", ", i);
      if (e == std::string::npos) e = v.size();
      std::string_view item(v.data() + i, e - i);
      i = e + 1;
      if (item.empty()) {
        if (e == v.size()) break;
        continue;
      }
      size_t n = 0;
      for (char c : item) {
        if (c < '0' || c > '9' || n > (std::numeric_limits<size_t>::max() - 9) / 10) {
          error = "tab size contains invalid character(s): \xE2\x80\x98" + std::string(item) + "\xE2\x80\x99";
          return std::nullopt;
        }
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (n == 0) {
        error = "tab size cannot be 0";
        return std::nullopt;
      }
      if (!t.stops.empty() && n <= t.stops.back()) {
        error = "tab sizes must be ascending";
        return std::nullopt;
      }
      t.stops.push_back(n);
    }
  }
  if (t.stops.empty()) t.stops.push_back(8);
  return t;
}

std::string expand_text(std::string_view text, const TabStops& tabs, bool initial_only, StopCheck& stop) {
  std::string out;
  out.reserve(text.size());
  size_t column = 0;
  bool leading = true;
  for (char c : text) {
    if (c == '\n') {
      out += c;
      column = 0;
      leading = true;
      if (stop.tick()) return out;
    } else if (c == '\t' && (leading || !initial_only)) {
      size_t to = tabs.next(column);
      if (stop.grow(out.size() + (to - column))) return out;
      out.append(to - column, ' ');
      column = to;
    } else {
      if (c != ' ' && c != '\t') leading = false;
      out += c;
      column = c == '\b' ? (column ? column - 1 : 0) : c == '\t' ? tabs.next(column) : column + 1;
    }
  }
  return out;
}

std::string unexpand_text(std::string_view text, const TabStops& tabs, bool all, StopCheck& stop) {
  std::string out;
  out.reserve(text.size());
  size_t column = 0;
  bool leading = true;
  std::string pending;  // the blanks of the current run not yet written
  auto flush_pending = [&] {
    out += pending;
    pending.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      flush_pending();
      out += c;
      column = 0;
      leading = true;
      if (stop.tick()) return out;
      continue;
    }
    const bool converting = leading || all;
    if (is_blank(c) && converting) {
      pending += c;
      column = c == '\t' ? tabs.next(column) : column + 1;
      // a run that reaches a stop becomes one tab, unless it is a single space
      if (tabs.is_stop(column) && (pending.size() > 1 || c == '\t')) {
        pending.clear();
        out += '\t';
      }
      continue;
    }
    flush_pending();
    if (!is_blank(c)) leading = false;
    out += c;
    column = c == '\b' ? (column ? column - 1 : 0) : c == '\t' ? tabs.next(column) : column + 1;
  }
  flush_pending();
  return out;
}

// -------------------------------------------------------------------------------------------- fmt

namespace {

struct Word {
  std::string text;
  size_t width = 0;     // columns
  size_t space = 1;     // columns after it when the line goes on
  bool sentence_end = false;  // ends in . ? ! (closing brackets and quotes aside) before two spaces or a line end
  bool period = false;        // ends in . ? ! but not a sentence: no break after it ("e.g. this")
  bool pause = false;         // ends in , ; :
};

// The last character of `w` that is not a closing bracket or quote.
char final_mark(std::string_view w) {
  size_t i = w.size();
  while (i > 0 && std::string_view(")]\"'").find(w[i - 1]) != std::string_view::npos) --i;
  return i > 0 ? w[i - 1] : '\0';
}

void add_words(std::string_view line, bool uniform, std::vector<Word>& words) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  while (i < line.size()) {
    size_t e = i;
    while (e < line.size() && !is_blank(line[e])) ++e;
    size_t b = e;
    while (b < line.size() && is_blank(line[b])) ++b;
    Word w;
    w.text = std::string(line.substr(i, e - i));
    w.width = display_width(w.text);
    const char mark = final_mark(w.text);
    const bool last = b == line.size();
    const bool stop_mark = mark == '.' || mark == '?' || mark == '!';
    w.sentence_end = stop_mark && (last || b - e >= 2);
    w.period = stop_mark && !w.sentence_end;
    w.pause = mark == ',' || mark == ';' || mark == ':';
    if (uniform || last) w.space = w.sentence_end ? 2 : 1;
    else w.space = b - e;  // the spacing as written (a tab counts as one)
    words.push_back(std::move(w));
    i = b;
  }
}

// Costs of the line breaking, in squared columns: lines near the goal, the last line free
// unless it holds one word, sentence ends and pauses welcome at a line's end, abbreviations and
// the first and last words of sentences unwelcome there.
constexpr long long kPerLine = 10;
constexpr long long kWidow = 50;
constexpr long long kAfterAbbreviation = 200;
constexpr long long kSentenceBonus = 25;
constexpr long long kPauseBonus = 10;
constexpr long long kAfterFirstWord = 50;
constexpr long long kBeforeLastWord = 25;

// Line breaks for `words` (a line's words are [start[k], start[k+1])); each line holds at least
// one word and, unless a word alone is wider, fewer columns than `width` after `indent`.
std::vector<size_t> break_lines(const std::vector<Word>& words, size_t first_indent, size_t indent, size_t width,
                                size_t goal, StopCheck& stop) {
  const size_t n = words.size();
  const long long kInf = std::numeric_limits<long long>::max() / 4;
  std::vector<long long> best(n + 1, kInf);
  std::vector<size_t> next(n + 1, n);
  best[n] = 0;
  for (size_t i = n; i-- > 0;) {
    if (stop.tick()) break;
    size_t len = i == 0 ? first_indent : indent;
    for (size_t j = i + 1; j <= n; ++j) {
      len += words[j - 1].width + (j - 1 > i ? words[j - 2].space : 0);
      if (len >= width && j > i + 1) break;
      long long cost;
      if (j == n) {
        cost = i > 0 && j - i == 1 ? kWidow : 0;
      } else {
        long long d = static_cast<long long>(goal) - static_cast<long long>(len);
        cost = d * d + kPerLine;
        const Word& end = words[j - 1];
        if (end.sentence_end) cost -= kSentenceBonus;
        else if (end.period) cost += kAfterAbbreviation;
        else if (end.pause) cost -= kPauseBonus;
        const bool starts_sentence = j - 1 == 0 || words[j - 2].sentence_end;
        if (starts_sentence && !end.sentence_end) cost += kAfterFirstWord;
        if (words[j].sentence_end && !end.sentence_end) cost += kBeforeLastWord;
      }
      if (best[j] < kInf && cost + best[j] < best[i]) {
        best[i] = cost + best[j];
        next[i] = j;
      }
    }
  }
  std::vector<size_t> starts;
  for (size_t i = 0; i < n; i = std::max(next[i], i + 1)) starts.push_back(i);
  return starts;
}

// Leading blanks of a line as columns (tabs to multiples of 8).
size_t indentation(std::string_view line) {
  size_t col = 0;
  for (char c : line) {
    if (c == ' ') ++col;
    else if (c == '\t') col += 8 - col % 8;
    else break;
  }
  return col;
}

// Indentation as fmt writes it: tabs where they fit, then spaces.
std::string indent_text(size_t columns) { return std::string(columns / 8, '\t') + std::string(columns % 8, ' '); }

bool blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return is_blank(c) || c == '\r'; });
}

}  // namespace

std::string fmt_text(std::string_view text, const FmtOptions& o, StopCheck& stop) {
  const size_t width = std::max<size_t>(o.width, 1);
  const size_t goal = o.goal ? o.goal : std::max<size_t>(width * 93 / 100, 1);
  bool final_newline = true;
  auto lines = lines_of(text, final_newline);
  std::string out;
  // A line outside the prefix (with -p) is copied; inside it, the prefix is set aside.
  auto content = [&](std::string_view line, std::string& lead) -> std::optional<std::string_view> {
    if (o.prefix.empty()) return line;
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (line.substr(i, o.prefix.size()) != o.prefix) return std::nullopt;
    lead = std::string(line.substr(0, i + o.prefix.size()));
    return line.substr(i + o.prefix.size());
  };
  size_t k = 0;
  while (k < lines.size()) {
    if (stop.tick()) break;
    std::string lead;
    auto first = content(lines[k], lead);
    if (!first || blank_line(*first)) {
      out += first ? lead : std::string(lines[k]);
      out += '\n';
      ++k;
      continue;
    }
    // The paragraph: lines after the first with the same prefix, not blank, and indented as
    // the second line (with -c or -t) or as the first.
    std::vector<std::string_view> para{*first};
    const size_t first_indent = indentation(*first);
    size_t rest_indent = first_indent;
    size_t e = k + 1;
    if (!o.split_only) {
      for (; e < lines.size(); ++e) {
        std::string other_lead;
        auto c = content(lines[e], other_lead);
        if (!c || other_lead != lead || blank_line(*c)) break;
        const size_t ind = indentation(*c);
        if (e == k + 1 && (o.crown || o.tagged)) {
          if (o.tagged && ind == first_indent) break;
          rest_indent = ind;
        } else if (ind != rest_indent) {
          break;
        }
        para.push_back(*c);
      }
    }
    std::vector<Word> words;
    for (auto l : para) add_words(l, o.uniform, words);
    const size_t lead_width = display_width(lead);
    auto starts = break_lines(words, lead_width + first_indent, lead_width + rest_indent, width, goal, stop);
    for (size_t s = 0; s < starts.size(); ++s) {
      size_t from = starts[s], to = s + 1 < starts.size() ? starts[s + 1] : words.size();
      std::string line = lead + indent_text(s == 0 ? first_indent : rest_indent);
      for (size_t w = from; w < to; ++w) {
        line += words[w].text;
        if (w + 1 < to) line.append(words[w].space, ' ');
      }
      out += line;
      out += '\n';
    }
    k = e;
  }
  return out;  // every line written ends with a newline, also an unterminated last one
}

// ----------------------------------------------------------------------------------------- column

namespace {

std::vector<std::string> split_cells(std::string_view line, const std::string& separators) {
  std::vector<std::string> cells;
  if (separators.empty()) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i >= line.size()) break;
      size_t e = i;
      while (e < line.size() && !is_blank(line[e])) ++e;
      cells.emplace_back(line.substr(i, e - i));
      i = e;
    }
    return cells;
  }
  size_t i = 0;
  while (true) {
    size_t e = line.find_first_of(separators, i);
    if (e == std::string_view::npos) {
      cells.emplace_back(line.substr(i));
      break;
    }
    cells.emplace_back(line.substr(i, e - i));
    i = e + 1;
  }
  return cells;
}

}  // namespace

std::string column_text(std::string_view text, const ColumnOptions& o, StopCheck& stop) {
  bool final_newline = true;
  auto lines = lines_of(text, final_newline);
  std::string out;
  if (o.table) {
    std::vector<std::vector<std::string>> rows;
    if (!o.headers.empty()) rows.push_back(o.headers);
    for (auto l : lines) {
      if (stop.tick()) break;
      if (blank_line(l)) continue;
      rows.push_back(split_cells(l, o.separators));
    }
    size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    std::vector<size_t> widths(columns, 0);
    for (const auto& r : rows)
      for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], display_width(r[c]));
    for (const auto& r : rows) {
      std::string line;
      for (size_t c = 0; c < columns; ++c) {
        const std::string cell = c < r.size() ? r[c] : std::string();
        const size_t pad = widths[c] - display_width(cell);
        const bool right = std::find(o.right.begin(), o.right.end(), c + 1) != o.right.end();
        const bool last = c + 1 == columns;
        if (right) line.append(pad, ' ');
        line += cell;
        if (!last) {
          if (!right) line.append(pad, ' ');
          line += o.output_separator;
        }
      }
      out += line;
      out += '\n';
    }
    return out;
  }
  // Newspaper columns: every cell takes the widest cell's width rounded up to the next tab stop.
  std::vector<std::string_view> cells;
  for (auto l : lines)
    if (!blank_line(l)) cells.push_back(l);
  if (cells.empty()) return out;
  size_t widest = 0;
  for (auto c : cells) widest = std::max(widest, display_width(c));
  const size_t cell_width = (widest + 8) & ~static_cast<size_t>(7);
  if (cell_width >= o.width) {
    for (auto c : cells) {
      out += c;
      out += '\n';
    }
    return out;
  }
  const size_t columns = std::max<size_t>(o.width / cell_width, 1);
  const size_t rows = (cells.size() + columns - 1) / columns;
  auto emit_row = [&](const std::vector<std::string_view>& row) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 == row.size()) break;
      size_t w = display_width(row[c]);
      while (w < cell_width) {  // tabs up to the next cell
        out += '\t';
        w = (w + 8) & ~static_cast<size_t>(7);
      }
    }
    out += '\n';
  };
  if (o.across) {
    for (size_t i = 0; i < cells.size(); i += columns) {
      if (stop.tick()) break;
      emit_row(std::vector<std::string_view>(cells.begin() + static_cast<long>(i),
                                             cells.begin() + static_cast<long>(std::min(cells.size(), i + columns))));
    }
  } else {
    for (size_t r = 0; r < rows; ++r) {
      if (stop.tick()) break;
      std::vector<std::string_view> row;
      for (size_t c = 0; c < columns; ++c)
        if (c * rows + r < cells.size()) row.push_back(cells[c * rows + r]);
      emit_row(row);
    }
  }
  return out;
}

}  // namespace kivo::shell::textproc
