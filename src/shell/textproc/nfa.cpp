#include "shell/textproc/nfa.hpp"

#include <cctype>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

struct Node;
using NodeP = std::unique_ptr<Node>;

struct Node {
  enum Kind { Empty, Byte, Set, Any, Bol, Eol, WordB, NotWordB, Group, Concat, Alt, Repeat } kind;
  unsigned char c = 0;
  int set = 0;
  int group = 0;
  int min = 0, max = 0;  // Repeat; max -1 for unbounded
  std::vector<NodeP> kids;
};

NodeP make(Node::Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

bool is_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

class Parser {
 public:
  Parser(std::string_view s, bool icase, std::vector<std::bitset<256>>& sets, std::string& error)
      : s_(s), icase_(icase), sets_(sets), error_(error) {}

  NodeP parse() {
    auto n = alt();
    if (!n) return nullptr;
    if (i_ < s_.size()) {
      error_ = s_[i_] == ')' ? "Unmatched ) or \\)" : "Invalid regular expression";
      return nullptr;
    }
    return n;
  }
  bool has_backref = false;
  int groups = 0;

 private:
  NodeP alt() {
    auto first = concat();
    if (!first) return nullptr;
    if (i_ >= s_.size() || s_[i_] != '|') return first;
    auto a = make(Node::Alt);
    a->kids.push_back(std::move(first));
    while (i_ < s_.size() && s_[i_] == '|') {
      ++i_;
      auto n = concat();
      if (!n) return nullptr;
      a->kids.push_back(std::move(n));
    }
    return a;
  }

  NodeP concat() {
    auto c = make(Node::Concat);
    while (i_ < s_.size() && s_[i_] != '|' && s_[i_] != ')') {
      auto n = repeat();
      if (!n) return nullptr;
      c->kids.push_back(std::move(n));
    }
    return c;
  }

  NodeP repeat() {
    auto a = atom();
    if (!a) return nullptr;
    while (i_ < s_.size()) {
      char q = s_[i_];
      int mn, mx;
      if (q == '*') {
        mn = 0, mx = -1;
        ++i_;
      } else if (q == '+') {
        mn = 1, mx = -1;
        ++i_;
      } else if (q == '?') {
        mn = 0, mx = 1;
        ++i_;
      } else if (q == '{') {
        size_t close = s_.find('}', i_);
        if (close == std::string_view::npos) {
          error_ = "Unmatched { or \\{";
          return nullptr;
        }
        std::string_view body = s_.substr(i_ + 1, close - i_ - 1);
        size_t comma = body.find(',');
        auto num = [](std::string_view t, int& v) {
          if (t.empty()) return false;
          v = 0;
          for (char ch : t) {
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + (ch - '0');
            if (v > 1000) return false;
          }
          return true;
        };
        if (comma == std::string_view::npos) {
          if (!num(body, mn)) {
            error_ = "Invalid content of \\{\\}";
            return nullptr;
          }
          mx = mn;
        } else {
          if (!num(body.substr(0, comma), mn)) {
            error_ = "Invalid content of \\{\\}";
            return nullptr;
          }
          std::string_view hi = body.substr(comma + 1);
          if (hi.empty()) mx = -1;
          else if (!num(hi, mx) || mx < mn) {
            error_ = "Invalid content of \\{\\}";
            return nullptr;
          }
        }
        i_ = close + 1;
      } else {
        break;
      }
      auto r = make(Node::Repeat);
      r->min = mn;
      r->max = mx;
      r->kids.push_back(std::move(a));
      a = std::move(r);
    }
    return a;
  }

  int add_set(std::bitset<256> b) {
    if (icase_) {
      for (int c = 0; c < 256; ++c)
        if (b[c] && std::isalpha(c)) {
          b[std::tolower(c)] = true;
          b[std::toupper(c)] = true;
        }
    }
    sets_.push_back(b);
    return static_cast<int>(sets_.size() - 1);
  }

  NodeP byte(unsigned char c) {
    if (icase_ && std::isalpha(c)) {
      std::bitset<256> b;
      b[c] = true;
      auto n = make(Node::Set);
      n->set = add_set(b);
      return n;
    }
    auto n = make(Node::Byte);
    n->c = c;
    return n;
  }

  static std::bitset<256> class_bits(char k) {
    std::bitset<256> b;
    for (int c = 0; c < 256; ++c) {
      bool in = false;
      switch (k) {
        case 'w': case 'W': in = is_word(static_cast<unsigned char>(c)); break;
        case 's': case 'S': in = std::isspace(c); break;
        case 'd': case 'D': in = std::isdigit(c); break;
      }
      if (std::isupper(static_cast<unsigned char>(k))) in = !in;
      b[c] = in;
    }
    return b;
  }

  NodeP atom() {
    char c = s_[i_++];
    switch (c) {
      case '(': {
        // Nesting is bounded: the parser and the compiler recurse once per level.
        if (++depth_ > kMaxDepth) {
          error_ = "Regular expression too big";
          return nullptr;
        }
        int g = ++groups;
        auto inner = alt();
        --depth_;
        if (!inner) return nullptr;
        if (i_ >= s_.size() || s_[i_] != ')') {
          error_ = "Unmatched ( or \\(";
          return nullptr;
        }
        ++i_;
        auto n = make(Node::Group);
        n->group = g;
        n->kids.push_back(std::move(inner));
        return n;
      }
      case '.': return make(Node::Any);
      case '^': return make(Node::Bol);
      case '$': return make(Node::Eol);
      case '[': return bracket();
      case '*': case '+': case '?':
        // A quantifier with nothing before it stands for itself.
        return byte(static_cast<unsigned char>(c));
      case '\\': {
        if (i_ >= s_.size()) {
          error_ = "Trailing backslash";
          return nullptr;
        }
        char n = s_[i_++];
        switch (n) {
          case 'b': return make(Node::WordB);
          case 'B': return make(Node::NotWordB);
          case 'w': case 'W': case 's': case 'S': case 'd': case 'D': {
            auto node = make(Node::Set);
            node->set = add_set(class_bits(n));
            return node;
          }
          case 'n': return byte('\n');
          case 't': return byte('\t');
          default: break;
        }
        if (n >= '1' && n <= '9') {
          has_backref = true;
          error_ = "back-reference";
          return nullptr;
        }
        return byte(static_cast<unsigned char>(n));
      }
      default:
        return byte(static_cast<unsigned char>(c));
    }
  }

  NodeP bracket() {
    std::bitset<256> b;
    bool negate = false;
    if (i_ < s_.size() && s_[i_] == '^') {
      negate = true;
      ++i_;
    }
    bool first = true;
    while (true) {
      if (i_ >= s_.size()) {
        error_ = "Unmatched [, [^, [:, [., or [=";
        return nullptr;
      }
      char c = s_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '[' && i_ + 1 < s_.size() && (s_[i_ + 1] == ':' || s_[i_ + 1] == '=' || s_[i_ + 1] == '.')) {
        char kind = s_[i_ + 1];
        size_t close = s_.find(std::string{kind, ']'}, i_ + 2);
        if (close == std::string_view::npos) {
          error_ = "Unmatched [, [^, [:, [., or [=";
          return nullptr;
        }
        std::string_view name = s_.substr(i_ + 2, close - i_ - 2);
        i_ = close + 2;
        if (kind != ':') {
          for (char ch : name) b[static_cast<unsigned char>(ch)] = true;
          continue;
        }
        bool known = false;
        for (int ch = 0; ch < 256; ++ch) {
          bool in;
          if (name == "alpha") in = std::isalpha(ch), known = true;
          else if (name == "digit") in = std::isdigit(ch), known = true;
          else if (name == "alnum") in = std::isalnum(ch), known = true;
          else if (name == "upper") in = std::isupper(ch) || (icase_ && std::islower(ch)), known = true;
          else if (name == "lower") in = std::islower(ch) || (icase_ && std::isupper(ch)), known = true;
          else if (name == "space") in = std::isspace(ch), known = true;
          else if (name == "blank") in = ch == ' ' || ch == '\t', known = true;
          else if (name == "punct") in = std::ispunct(ch), known = true;
          else if (name == "print") in = std::isprint(ch), known = true;
          else if (name == "graph") in = std::isgraph(ch), known = true;
          else if (name == "cntrl") in = std::iscntrl(ch), known = true;
          else if (name == "xdigit") in = std::isxdigit(ch), known = true;
          else in = false;
          if (in) b[ch] = true;
        }
        if (!known) {
          error_ = "Invalid character class name";
          return nullptr;
        }
        continue;
      }
      unsigned char lo = read_bracket_char();
      if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
        ++i_;
        unsigned char hi = read_bracket_char();
        if (hi < lo) {
          error_ = "Invalid range end";
          return nullptr;
        }
        for (int ch = lo; ch <= hi; ++ch) b[ch] = true;
      } else {
        b[lo] = true;
      }
    }
    if (icase_) {
      for (int ch = 0; ch < 256; ++ch)
        if (b[ch] && std::isalpha(ch)) {
          b[std::tolower(ch)] = true;
          b[std::toupper(ch)] = true;
        }
    }
    if (negate) b.flip();
    auto n = make(Node::Set);
    sets_.push_back(b);
    n->set = static_cast<int>(sets_.size() - 1);
    return n;
  }

  unsigned char read_bracket_char() {
    char c = s_[i_++];
    if (c == '\\' && i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
    return static_cast<unsigned char>(c);
  }

  static constexpr int kMaxDepth = 500;
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  bool icase_;
  std::vector<std::bitset<256>>& sets_;
  std::string& error_;
};

class Compiler {
 public:
  explicit Compiler(std::vector<Nfa::Inst>& prog) : prog_(prog) {}
  bool ok = true;

  void emit(const Node& n) {
    if (prog_.size() > 200000) {
      ok = false;
      return;
    }
    using I = Nfa::Inst;
    switch (n.kind) {
      case Node::Empty: break;
      case Node::Byte: prog_.push_back({I::Byte, n.c}); break;
      case Node::Set: prog_.push_back({I::Set, 0, n.set}); break;
      case Node::Any: prog_.push_back({I::Any}); break;
      case Node::Bol: prog_.push_back({I::Bol}); break;
      case Node::Eol: prog_.push_back({I::Eol}); break;
      case Node::WordB: prog_.push_back({I::WordB}); break;
      case Node::NotWordB: prog_.push_back({I::NotWordB}); break;
      case Node::Group:
        prog_.push_back({I::Save, 0, 2 * n.group});
        emit(*n.kids[0]);
        prog_.push_back({I::Save, 0, 2 * n.group + 1});
        break;
      case Node::Concat:
        for (const auto& k : n.kids) emit(*k);
        break;
      case Node::Alt: {
        std::vector<size_t> jumps;
        for (size_t k = 0; k < n.kids.size(); ++k) {
          if (k + 1 < n.kids.size()) {
            size_t split = prog_.size();
            prog_.push_back({I::Split});
            prog_[split].x = static_cast<int>(prog_.size());
            emit(*n.kids[k]);
            jumps.push_back(prog_.size());
            prog_.push_back({I::Jmp});
            prog_[split].y = static_cast<int>(prog_.size());
          } else {
            emit(*n.kids[k]);
          }
        }
        for (size_t j : jumps) prog_[j].x = static_cast<int>(prog_.size());
        break;
      }
      case Node::Repeat: {
        const Node& body = *n.kids[0];
        for (int k = 0; k < n.min; ++k) emit(body);
        if (n.max < 0) {
          // L: split body, out; body; jmp L
          size_t split = prog_.size();
          prog_.push_back({I::Split});
          prog_[split].x = static_cast<int>(prog_.size());
          emit(body);
          prog_.push_back({I::Jmp, 0, static_cast<int>(split)});
          prog_[split].y = static_cast<int>(prog_.size());
        } else {
          std::vector<size_t> splits;
          for (int k = n.min; k < n.max; ++k) {
            splits.push_back(prog_.size());
            prog_.push_back({I::Split});
            prog_.back().x = static_cast<int>(prog_.size());
            emit(body);
          }
          for (size_t s : splits) prog_[s].y = static_cast<int>(prog_.size());
        }
        break;
      }
    }
  }

 private:
  std::vector<Nfa::Inst>& prog_;
};

}  // namespace

std::optional<Nfa> Nfa::compile(std::string_view ecma, bool icase, std::string& error,
                                bool& has_backref) {
  Nfa nfa;
  Parser parser(ecma, icase, nfa.sets_, error);
  auto root = parser.parse();
  has_backref = parser.has_backref;
  if (!root) return std::nullopt;
  nfa.ngroups_ = static_cast<size_t>(parser.groups) + 1;
  Compiler comp(nfa.prog_);
  nfa.prog_.push_back({Inst::Save, 0, 0});
  comp.emit(*root);
  nfa.prog_.push_back({Inst::Save, 0, 1});
  nfa.prog_.push_back({Inst::Match});
  if (!comp.ok) {
    error = "Regular expression too big";
    return std::nullopt;
  }
  nfa.analyse();
  return nfa;
}

void Nfa::analyse() {
  // Explore the empty transitions from the start; assertions are passed through, so `first` is
  // a superset of the bytes that can begin a match. A path is anchored when it passes a ^
  // before its first byte; its bytes still count (in "^a|x" a match can begin with a or x).
  std::vector<int> seen(prog_.size(), 0);  // bit 1: reached unanchored, bit 2: reached after ^
  std::vector<std::pair<int, bool>> todo{{0, false}};
  bool can_be_empty = false;
  bool only_bol = true;  // every path begins with ^
  std::bitset<256> first;
  while (!todo.empty()) {
    auto [pc, after_bol] = todo.back();
    todo.pop_back();
    for (;;) {
      const int mark = after_bol ? 2 : 1;
      int& seen_here = seen[static_cast<size_t>(pc)];
      if (seen_here & mark) break;
      seen_here |= mark;
      const Inst& in = prog_[static_cast<size_t>(pc)];
      if (in.op == Inst::Jmp) {
        pc = in.x;
        continue;
      }
      if (in.op == Inst::Split) {
        todo.push_back({in.y, after_bol});
        pc = in.x;
        continue;
      }
      if (in.op == Inst::Save) {
        pc += 1;
        continue;
      }
      if (in.op == Inst::Bol) {
        after_bol = true;
        pc += 1;
        continue;
      }
      if (!after_bol) only_bol = false;
      if (in.op == Inst::Eol || in.op == Inst::WordB || in.op == Inst::NotWordB) {
        pc += 1;
        continue;
      }
      if (in.op == Inst::Match) can_be_empty = true;
      else if (in.op == Inst::Byte) first[in.c] = true;
      else if (in.op == Inst::Set) first |= sets_[static_cast<size_t>(in.x)];
      else if (in.op == Inst::Any) first.set();
      break;
    }
  }
  anchored_ = only_bol;
  has_first_ = !can_be_empty && !only_bol && !first.all();
  first_ = first;
}

bool Nfa::search(std::string_view text, size_t start, size_t& out_begin, size_t& out_end,
                 std::vector<std::pair<size_t, size_t>>* groups) const {
  // Without a request for groups only the whole match is tracked.
  const size_t nslots = groups ? 2 * ngroups_ : 2;
  const size_t n = text.size();
  const size_t npos = std::string_view::npos;
  // Thread lists: program counters plus their capture slots, in priority order.
  struct List {
    std::vector<int> pcs;
    std::vector<size_t> slots;  // pcs.size() * nslots
  };
  List cur, next;
  std::vector<unsigned> mark(prog_.size(), 0);
  unsigned generation = 0;
  std::vector<size_t> best_slots;
  bool matched = false;
  size_t best_begin = 0, best_end = 0;

  // Follows the empty transitions from `pc0` at position `pos` with capture slots `caps`
  // (a working copy, restored on the way back) and appends the threads that stop at a
  // consuming instruction or a match to `list`.
  struct Entry {
    int pc;
    int slot;  // >= 0: restore caps[slot] = value instead of exploring
    size_t value;
  };
  std::vector<Entry> stack;
  std::vector<size_t> work(nslots, npos);
  auto add = [&](List& list, int pc0, const size_t* caps0, size_t pos) {
    std::copy(caps0, caps0 + nslots, work.begin());
    stack.clear();
    stack.push_back({pc0, -1, 0});
    while (!stack.empty()) {
      Entry e = stack.back();
      stack.pop_back();
      if (e.slot >= 0) {
        work[static_cast<size_t>(e.slot)] = e.value;
        continue;
      }
      int pc = e.pc;
      while (true) {
        if (mark[static_cast<size_t>(pc)] == generation) break;
        mark[static_cast<size_t>(pc)] = generation;
        const Inst& in = prog_[static_cast<size_t>(pc)];
        bool follow = false;
        switch (in.op) {
          case Inst::Jmp: pc = in.x; continue;
          case Inst::Split:
            stack.push_back({in.y, -1, 0});
            pc = in.x;
            continue;
          case Inst::Save:
            if (static_cast<size_t>(in.x) < nslots) {
              stack.push_back({0, in.x, work[static_cast<size_t>(in.x)]});
              work[static_cast<size_t>(in.x)] = pos;
            }
            pc += 1;
            continue;
          case Inst::Bol: follow = pos == 0; break;
          case Inst::Eol: follow = pos == n; break;
          case Inst::WordB:
          case Inst::NotWordB: {
            bool a = pos > 0 && is_word(static_cast<unsigned char>(text[pos - 1]));
            bool b = pos < n && is_word(static_cast<unsigned char>(text[pos]));
            follow = (a != b) == (in.op == Inst::WordB);
            break;
          }
          default:
            list.pcs.push_back(pc);
            list.slots.insert(list.slots.end(), work.begin(), work.end());
            break;
        }
        if (follow) {
          pc += 1;
          continue;
        }
        break;
      }
    }
  };

  std::vector<size_t> fresh(nslots, npos);
  auto record = [&](const size_t* caps) {
    size_t b = caps[0], e = caps[1];
    if (!matched || b < best_begin || (b == best_begin && e > best_end)) {
      matched = true;
      best_begin = b;
      best_end = e;
      best_slots.assign(caps, caps + nslots);
    }
  };
  if (anchored_ && start > 0) return false;
  // Position of the next byte that can start a match, from `from` on (n when none).
  auto next_start = [&](size_t from) {
    if (!has_first_) return from;
    while (from < n && !first_[static_cast<unsigned char>(text[from])]) ++from;
    return from;
  };
  size_t first_pos = next_start(start);
  if (first_pos >= n && has_first_) return false;
  ++generation;
  add(cur, 0, fresh.data(), first_pos);
  for (size_t pos = first_pos;; ++pos) {
    // Threads for pos + 1 share one generation, so each state is added once per position.
    ++generation;
    next.pcs.clear();
    next.slots.clear();
    for (size_t t = 0; t < cur.pcs.size(); ++t) {
      const Inst& in = prog_[static_cast<size_t>(cur.pcs[t])];
      const size_t* caps = &cur.slots[t * nslots];
      if (in.op == Inst::Match) {
        record(caps);
        continue;
      }
      if (pos >= n) continue;
      if (matched && caps[0] > best_begin) continue;  // cannot be leftmost any more
      unsigned char ch = static_cast<unsigned char>(text[pos]);
      bool ok = false;
      switch (in.op) {
        case Inst::Byte: ok = ch == in.c; break;
        case Inst::Set: ok = sets_[static_cast<size_t>(in.x)][ch]; break;
        case Inst::Any: ok = true; break;
        default: break;
      }
      if (!ok) continue;
      add(next, cur.pcs[t] + 1, caps, pos + 1);
    }
    if (pos >= n) break;
    // A match starting later can never be leftmost: start new threads only until one matched.
    if (!matched && !anchored_) {
      if (next.pcs.empty()) {
        // Nothing alive: skip to the next byte that can begin a match.
        size_t p = next_start(pos + 1);
        if (p >= n && has_first_) break;
        if (p > pos + 1) {
          ++generation;
          add(next, 0, fresh.data(), p);
          std::swap(cur, next);
          pos = p - 1;
          continue;
        }
      }
      add(next, 0, fresh.data(), pos + 1);
    }
    std::swap(cur, next);
    if (cur.pcs.empty() && (matched || anchored_)) break;
  }
  if (!matched) return false;
  out_begin = best_begin;
  out_end = best_end;
  if (groups) {
    groups->clear();
    best_slots.resize(2 * ngroups_, npos);
    for (size_t g = 0; g < ngroups_; ++g) {
      size_t b = best_slots[2 * g], e = best_slots[2 * g + 1];
      if (b == npos || e == npos) groups->push_back({npos, npos});
      else groups->push_back({b, e});
    }
  }
  return true;
}

}  // namespace kivo::shell::textproc
