/*
 * Compiles a shell glob pattern into a small instruction program and runs it as a set-of-states
 * automaton over text, one character at a time. The pattern may use `*`, `?`, brackets, escapes
 * and, with extglob, `?(..)`, `*(..)`, `+(..)`, `@(..)` and `!(..)` groups. The GlobPattern
 * constructor keeps patterns without special characters as plain text; otherwise Compiler builds
 * code 0, plus one extra code per `!(..)` body. Runner moves states between its cur_ and next_
 * sets, and handles each `!(..)` by running that body's code in a nested Runner. The public
 * matchers use a single pass when code 0 has no `!(..)`, and otherwise try each start in turn;
 * runs check a Deadline and give up when it expires.
 */
#include "shell/expand/glob.hpp"

#include <algorithm>
#include <cstring>

#include "shell/expand/unicode.hpp"

namespace kivo::shell {
namespace {

// Char, Any and Class each consume one character; Split forks to x and y; Jmp goes to x; Not
// enters a `!(..)` group; Match accepts. Every code ends in Match, and Runner treats its last
// instruction as the accepting state.
enum class Op : unsigned char { Char, Any, Class, Split, Jmp, Not, Match };

struct Inst {
  Op op = Op::Match;
  int x = 0;  // Split/Jmp: target; Class: bracket index; Not: code index of the group's body
  int y = 0;  // Split: second target
  char32_t c = 0;
};

// One parsed bracket expression, referenced from a Class instruction by its index in
// Program::brackets.
struct Bracket {
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<CharClass> classes;

  // Ranges compare code points directly, while named classes apply only to code points below 0x80
  // in bytes mode.
  bool contains(char32_t cp, bool bytes) const {
    for (auto [lo, hi] : ranges)
      if (cp >= lo && cp <= hi) return true;
    for (CharClass k : classes)
      if ((!bytes || cp < 0x80) && char_in_class(cp, k)) return true;
    return false;
  }
  // With nocase the lower and upper forms are also tried, and negation is applied afterwards. For
  // example, with ranges {a-c} and cp 'B', contains fails but 'b' is in range, so the result is
  // true, or false when negate is set.
  bool match(char32_t cp, const GlobOptions& o) const {
    bool in = contains(cp, o.bytes);
    if (!in && o.nocase) {
      char32_t l = to_lower(cp), u = to_upper(cp);
      in = (l != cp && contains(l, o.bytes)) || (u != cp && contains(u, o.bytes));
    }
    return in != negate;
  }
};

// The ')' closing the group whose '(' is at p[open]; npos when unbalanced.
std::size_t group_end(std::string_view p, std::size_t open) {
  // Depth starts at 0, so the '(' at open brings it to 1. An escaped character is skipped, so for
  // "(a\)b)" the `\)` is ignored and 5 is returned.
  int depth = 0;
  for (std::size_t i = open; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '(') ++depth;
    else if (p[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The alternatives of a group body, split at '|' outside nested groups.
std::vector<std::string_view> alternatives(std::string_view body) {
  // For "a|(b|c)|d" this gives "a", "(b|c)", "d". There is always at least one entry, and an empty
  // body gives one empty alternative.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == '(') ++depth;
    else if (body[i] == ')') --depth;
    else if (body[i] == '|' && depth == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(body.substr(start));
  return out;
}

// True only with extglob on, when p[i] is one of ?*+@! and is directly followed by '('.
bool is_group_start(std::string_view p, std::size_t i, const GlobOptions& o) {
  return o.extglob && i + 1 < p.size() && p[i + 1] == '(' && std::strchr("?*+@!", p[i]) != nullptr;
}

}  // namespace

struct GlobPattern::Program {
  struct Code {
    std::vector<Inst> insts;
    bool has_not = false;  // holds a !(..) group: searched one start at a time
    // Number of Not instructions in insts; it sizes Runner's per-group activation records.
    int not_count = 0;
    std::vector<int> not_slot;  // per instruction: index among the Not instructions, or -1
  };
  std::vector<Code> codes;  // [0] is the pattern; the others are bodies of !(..) groups
  std::vector<Bracket> brackets;
  GlobOptions opts;
  int first_byte = -1;  // every match starts with this byte (a search may skip to it)
};

namespace {

using Program = GlobPattern::Program;
using Code = Program::Code;

// Appends instructions to prog_.codes and bracket expressions to prog_.brackets; Split and Jmp
// targets are filled in once the code after them has been emitted.
class Compiler {
 public:
  Compiler(Program& prog, const GlobOptions& o) : prog_(prog), o_(o) {}

  // Code 0 must exist before seq writes to it. Match goes last so that it is the final
  // instruction, and finish runs only once the code is complete.
  void compile_main(std::string_view p) {
    prog_.codes.emplace_back();
    seq(0, p, 0);
    emit(0, {Op::Match});
    finish(0);
  }

 private:
  // In bytes mode each byte is one character, so a non-ASCII byte becomes a code point of 0x80 to
  // 0xFF.
  Utf8Char char_at(std::string_view p, std::size_t i) const {
    if (o_.bytes) return {static_cast<unsigned char>(p[i]), 1};
    return decode_utf8(p, i);
  }
  int emit(int code, Inst in) {
    auto& v = prog_.codes[code].insts;
    v.push_back(in);
    return static_cast<int>(v.size()) - 1;
  }
  int here(int code) const { return static_cast<int>(prog_.codes[code].insts.size()); }
  Inst& at(int code, int i) { return prog_.codes[code].insts[i]; }

  // With nocase the stored character is lowercase, and char_eq lowers the text's character to
  // compare with it.
  void literal(int code, char32_t cp) { emit(code, {Op::Char, 0, 0, o_.nocase ? to_lower(cp) : cp}); }

  // Compiles one alternative (a sequence of items) into `code`.
  void seq(int code, std::string_view p, int depth) {
    std::size_t i = 0;
    while (i < p.size()) {
      char c = p[i];
      if (is_group_start(p, i, o_)) {
        // Past kMaxNesting the group is not compiled, and falls to the literal path below.
        std::size_t close = depth < GlobPattern::kMaxNesting ? group_end(p, i + 1) : std::string_view::npos;
        if (close != std::string_view::npos) {
          group(code, c, p.substr(i + 2, close - i - 2), depth + 1);
          i = close + 1;
          continue;
        }
        // an unclosed (or too deeply nested) group: its opener is ordinary text, as in bash
        literal(code, static_cast<unsigned char>(c));
        ++i;
        continue;
      }
      // A run of '*' collapses into one loop. "a**b" compiles to Char a, Split(2,4), Any, Jmp 1,
      // Char b; at the Split, x takes another character and y leaves the loop.
      if (c == '*') {
        ++i;
        while (i < p.size() && p[i] == '*' && !is_group_start(p, i, o_)) ++i;
        int loop = emit(code, {Op::Split});
        emit(code, {Op::Any});
        emit(code, {Op::Jmp, loop});
        at(code, loop).x = loop + 1;
        at(code, loop).y = here(code);
        continue;
      }
      if (c == '?') {
        emit(code, {Op::Any});
        ++i;
        continue;
      }
      // A malformed bracket falls through, so the '[' is compiled as a literal.
      if (c == '[') {
        std::size_t after = bracket(p, i);
        if (after != std::string_view::npos) {
          emit(code, {Op::Class, static_cast<int>(prog_.brackets.size()) - 1});
          i = after;
          continue;
        }
      }
      // A backslash escapes the next character; a trailing backslash is itself literal.
      if (c == '\\' && i + 1 < p.size()) ++i;
      Utf8Char u = char_at(p, i);
      literal(code, u.cp);
      i += u.len;
    }
  }

  // Alternatives a|b|c: each tried, all continuing at the end.
  void alts(int code, std::string_view body, int depth) {
    // Every alternative but the last is preceded by a Split and followed by a Jmp to the end.
    // "a|b" gives Split(1,3), Char a, Jmp 4, Char b, with the end at 4.
    auto list = alternatives(body);
    std::vector<int> to_end;
    for (std::size_t k = 0; k < list.size(); ++k) {
      int split = -1;
      if (k + 1 < list.size()) split = emit(code, {Op::Split});
      if (split >= 0) at(code, split).x = here(code);
      seq(code, list[k], depth);
      if (split >= 0) {
        to_end.push_back(emit(code, {Op::Jmp}));
        at(code, split).y = here(code);
      }
    }
    for (int j : to_end) at(code, j).x = here(code);
  }

  // '@' takes one alternative, '?' allows skipping it, '*' loops zero or more times, '+' runs the
  // body and then splits back to its start, and '!' compiles the body as a separate code entered
  // through a Not instruction.
  void group(int code, char kind, std::string_view body, int depth) {
    switch (kind) {
      case '@':
        alts(code, body, depth);
        break;
      case '?': {
        int split = emit(code, {Op::Split});
        at(code, split).x = split + 1;
        alts(code, body, depth);
        at(code, split).y = here(code);
        break;
      }
      case '*': {
        int loop = emit(code, {Op::Split});
        at(code, loop).x = loop + 1;
        alts(code, body, depth);
        emit(code, {Op::Jmp, loop});
        at(code, loop).y = here(code);
        break;
      }
      case '+': {
        int start = here(code);
        alts(code, body, depth);
        int split = emit(code, {Op::Split, start});
        at(code, split).y = split + 1;
        break;
      }
      // The sub code gets its own Match and finish. The outer Not stores the sub code's index in
      // x, and has_not marks the outer code for the start-by-start matchers.
      case '!': {
        int sub = static_cast<int>(prog_.codes.size());
        prog_.codes.emplace_back();
        alts(sub, body, depth);
        emit(sub, {Op::Match});
        finish(sub);
        emit(code, {Op::Not, sub});
        prog_.codes[code].has_not = true;
        break;
      }
    }
  }

  // Numbers the Not instructions in order, so that each one has a slot among Runner's activation
  // records.
  void finish(int code) {
    Code& c = prog_.codes[code];
    c.not_slot.assign(c.insts.size(), -1);
    for (std::size_t k = 0; k < c.insts.size(); ++k)
      if (c.insts[k].op == Op::Not) c.not_slot[k] = c.not_count++;
  }

  // Parses the bracket expression at p[i] == '['; returns the index after its ']' and appends
  // it to the program, or npos when it is not well formed (the '[' is then literal).
  std::size_t bracket(std::string_view p, std::size_t i) {
    Bracket b;
    std::size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
      b.negate = true;
      ++j;
    }
    // A ']' that comes first, even after the negation mark, is a member. "[]a]" holds ']' and 'a'.
    bool first = true;
    auto one = [&](std::size_t& k) -> char32_t {
      if (p[k] == '\\' && k + 1 < p.size()) ++k;
      Utf8Char u = char_at(p, k);
      k += u.len;
      return u.cp;
    };
    while (j < p.size()) {
      if (p[j] == ']' && !first) {
        prog_.brackets.push_back(std::move(b));
        return j + 1;
      }
      first = false;
      // `[:name:]` adds the class if the name is known and drops it otherwise. `[=c=]` and `[.c.]`
      // add just their first character. Without the closing pair, the '[' is read as an ordinary
      // member.
      if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
        char kind = p[j + 1];
        std::size_t e = p.find(std::string{kind, ']'}, j + 2);
        if (e != std::string_view::npos) {
          std::string_view inner = p.substr(j + 2, e - j - 2);
          if (kind == ':') {
            CharClass cls;
            if (char_class_named(inner, cls)) b.classes.push_back(cls);
          } else if (!inner.empty()) {
            char32_t cp = char_at(inner, 0).cp;
            b.ranges.emplace_back(cp, cp);
          }
          j = e + 2;
          continue;
        }
      }
      char32_t lo = one(j);
      // A '-' just before ']' is a member: "[a-]" holds 'a' and '-'. A reversed range such as
      // "z-a" adds nothing.
      if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
        ++j;
        char32_t hi = one(j);
        if (lo <= hi) b.ranges.emplace_back(lo, hi);
        continue;
      }
      b.ranges.emplace_back(lo, lo);
    }
    return std::string_view::npos;
  }

  Program& prog_;
  const GlobOptions& o_;
};

// A set of automaton states with O(1) clearing; each entry carries the start position of the
// attempt that reached it (searches run every start in one pass; the earliest start wins).
class StateSet {
 public:
  // mark_ and tag_ grow only when too small. Bumping gen_ makes every old mark stale, and the
  // marks are zeroed only when gen_ wraps to 0.
  void reset(std::size_t nstates) {
    if (mark_.size() < nstates) {
      mark_.assign(nstates, 0);
      tag_.assign(nstates, 0);
      gen_ = 0;
    }
    list_.clear();
    if (++gen_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      gen_ = 1;
    }
  }
  // True for states merely visited, such as Split, Jmp and Not, as well as for inserted ones. Only
  // insert puts a state in list().
  bool seen(int s) const { return mark_[s] == gen_; }
  void visit(int s) { mark_[s] = gen_; }
  void insert(int s, std::size_t tag) {
    mark_[s] = gen_;
    tag_[s] = tag;
    list_.push_back(s);
  }
  std::size_t tag(int s) const { return tag_[s]; }
  const std::vector<int>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  // Drops the entries whose start is after `max_tag`.
  void keep_tags_upto(std::size_t max_tag) {
    std::erase_if(list_, [&](int s) { return tag_[s] > max_tag; });
  }

 private:
  std::vector<int> list_;
  std::vector<std::uint32_t> mark_;
  std::vector<std::size_t> tag_;
  std::uint32_t gen_ = 0;
};

// Runs one code of a program over a text.
class Runner {
 public:
  // depth counts how deeply Runners are nested through `!(..)` groups, and caps that nesting at
  // kMaxNesting.
  Runner(const Program& prog, int code, std::string_view text, Deadline& dl, int depth = 0)
      : prog_(prog), code_(prog.codes[code]), text_(text), dl_(dl), depth_(depth) {}

  bool aborted() const { return aborted_; }

  // Anchored at `start`: calls on_match(end) for every end position at which the code matches,
  // in increasing order, until it returns false.
  template <class F>
  void anchored(std::size_t start, F on_match) {
    // Each call resets both sets and the activation records, so one Runner can run anchored more
    // than once.
    const int n_insts = static_cast<int>(code_.insts.size());
    const int match_state = n_insts - 1;
    cur_.reset(n_insts);
    next_.reset(n_insts);
    nots_.assign(code_.not_count, NotActivations{});
    base_ = start;
    std::size_t p = start;
    add(cur_, 0, start, p);
    for (;;) {
      if (aborted_) return;
      // Acceptance is checked before each character is consumed, so an empty match is reported at
      // start, and ends come out in increasing order.
      if (cur_.seen(match_state) && !on_match(p)) return;
      if (p >= text_.size()) return;
      // The run may continue with no live states while a `!(..)` group can still inject states at
      // later positions.
      if (cur_.empty() && !any_not_live_) return;
      if (dl_.expired()) {
        aborted_ = true;
        return;
      }
      Utf8Char ch = char_at(p);
      next_.reset(n_insts);
      step(ch.cp, p + ch.len);
      p += ch.len;
      // Injection follows step and targets next_ at the new position, before the sets swap.
      inject_nots(p);
      std::swap(cur_, next_);
    }
  }

  // Unanchored (codes without !(..) only): the leftmost start at or after `from` with a match,
  // and the longest match at that start. With `at_end_only` a match must end at the text's end.
  bool search(std::size_t from, bool at_end_only, std::size_t& begin, std::size_t& end) {
    const int n_insts = static_cast<int>(code_.insts.size());
    const int match_state = n_insts - 1;
    cur_.reset(n_insts);
    next_.reset(n_insts);
    std::size_t best = GlobPattern::npos;
    std::size_t p = from;
    for (;;) {
      if (best == GlobPattern::npos) {
        // Only when nothing is live, and only without at_end_only: memchr jumps to the next
        // first_byte, and none left means no match.
        if (cur_.empty() && prog_.first_byte >= 0 && !at_end_only) {
          // nothing live: jump to the next place a match can start
          const void* hit = p < text_.size() ? std::memchr(text_.data() + p, prog_.first_byte, text_.size() - p)
                                             : nullptr;
          if (!hit) return false;
          p = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        }
        add(cur_, 0, p, p);
      }
      // The earliest start wins, and a later end from that same start overwrites end, which gives
      // the longest match. For "b?" over "xbcd" this yields begin 1, end 3.
      if (cur_.seen(match_state) && (!at_end_only || p == text_.size())) {
        std::size_t t = cur_.tag(match_state);
        if (best == GlobPattern::npos || t <= best) {
          best = t;
          end = p;
        }
      }
      // Once a start is chosen, states from later starts are dropped, and the loop ends when the
      // remaining ones die out.
      if (best != GlobPattern::npos) cur_.keep_tags_upto(best);
      if (p >= text_.size()) break;
      if (cur_.empty() && best != GlobPattern::npos) break;
      if (dl_.expired()) {
        aborted_ = true;
        return false;
      }
      Utf8Char ch = char_at(p);
      next_.reset(n_insts);
      step(ch.cp, p + ch.len);
      p += ch.len;
      std::swap(cur_, next_);
    }
    if (best == GlobPattern::npos) return false;
    begin = best;
    return true;
  }

  // Codes without !(..) only: the rightmost start whose match runs to the end of the text.
  // Starts are seeded ahead of the moved states, so each state keeps its latest start.
  bool rightmost_full(std::size_t& begin) {
    const int n_insts = static_cast<int>(code_.insts.size());
    const int match_state = n_insts - 1;
    cur_.reset(n_insts);
    next_.reset(n_insts);
    std::size_t p = 0;
    // Start 0 is seeded before the loop. For empty text the result is 0 when the pattern accepts
    // the empty string.
    add(cur_, 0, 0, 0);
    while (p < text_.size()) {
      if (dl_.expired()) {
        aborted_ = true;
        return false;
      }
      Utf8Char ch = char_at(p);
      std::size_t to = p + ch.len;
      next_.reset(n_insts);
      add(next_, 0, to, to);
      step(ch.cp, to);
      p = to;
      std::swap(cur_, next_);
    }
    if (!cur_.seen(match_state)) return false;
    begin = cur_.tag(match_state);
    return true;
  }

 private:
  // A state after the Not is injected at position q while count exceeds excluded at q, that is,
  // while some activation's body has no match ending there.
  struct NotActivations {
    std::uint32_t count = 0;            // activations so far
    std::vector<std::uint32_t> excluded;  // per position after base_: activations whose group matches there
  };

  Utf8Char char_at(std::size_t p) const {
    if (prog_.opts.bytes) return {static_cast<unsigned char>(text_[p]), 1};
    return decode_utf8(text_, p);
  }

  // want was lowercased at compile time under nocase, so only cp needs lowering.
  bool char_eq(char32_t cp, char32_t want) const {
    if (cp == want) return true;
    return prog_.opts.nocase && to_lower(cp) == want;
  }

  // Moves every consuming state of cur_ over character `cp`, into next_ at position `to`.
  void step(char32_t cp, std::size_t to) {
    for (int s : cur_.list()) {
      const Inst& in = code_.insts[s];
      bool ok = false;
      switch (in.op) {
        case Op::Char: ok = char_eq(cp, in.c); break;
        case Op::Any: ok = true; break;
        case Op::Class: ok = prog_.brackets[in.x].match(cp, prog_.opts); break;
        default: break;
      }
      if (ok) add(next_, s + 1, cur_.tag(s), to);
    }
  }

  // Adds state s and everything reachable from it without consuming a character.
  void add(StateSet& set, int s0, std::size_t tag, std::size_t p) {
    stack_.push_back(s0);
    while (!stack_.empty()) {
      int s = stack_.back();
      stack_.pop_back();
      if (set.seen(s)) continue;
      const Inst& in = code_.insts[s];
      switch (in.op) {
        case Op::Split:
          set.visit(s);
          stack_.push_back(in.y);
          stack_.push_back(in.x);
          break;
        case Op::Jmp:
          set.visit(s);
          stack_.push_back(in.x);
          break;
        case Op::Not:
          set.visit(s);
          if (activate_not(s, p)) stack_.push_back(s + 1);
          break;
        default:
          set.insert(s, tag);
          break;
      }
    }
  }

  // A !(..) group reached at p: it matches every stretch p..q (q a character boundary) that
  // none of its alternatives matches. Returns whether it matches the empty stretch; the longer
  // ones are injected as the run reaches them (inject_nots).
  bool activate_not(int s, std::size_t p) {
    NotActivations& a = nots_[code_.not_slot[s]];
    std::vector<std::size_t> ends;
    if (depth_ < GlobPattern::kMaxNesting) {
      Runner inner(prog_, code_.insts[s].x, text_, dl_, depth_ + 1);
      inner.anchored(p, [&](std::size_t e) {
        ends.push_back(e);
        return true;
      });
      if (inner.aborted()) aborted_ = true;
    }
    bool empty_matches = !ends.empty() && ends.front() == p;
    ++a.count;
    any_not_live_ = true;
    for (std::size_t e : ends) {
      if (e == p) continue;
      // Sized lazily to cover every position from base_ to the text's end.
      if (a.excluded.empty()) a.excluded.assign(text_.size() - base_ + 1, 0);
      ++a.excluded[e - base_];
    }
    return !empty_matches;
  }

  void inject_nots(std::size_t p) {
    if (!any_not_live_) return;
    for (std::size_t s = 0; s < code_.insts.size(); ++s) {
      int slot = code_.not_slot[s];
      if (slot < 0) continue;
      const NotActivations& a = nots_[slot];
      std::uint32_t excluded = a.excluded.empty() ? 0 : a.excluded[p - base_];
      // Injected states carry base_ as their tag, since an anchored run has a single start.
      if (a.count > excluded) add(next_, static_cast<int>(s) + 1, base_, p);
    }
  }

  const Program& prog_;
  const Code& code_;
  std::string_view text_;
  Deadline& dl_;
  int depth_;
  bool aborted_ = false;
  bool any_not_live_ = false;
  std::size_t base_ = 0;
  StateSet cur_, next_;
  std::vector<int> stack_;
  std::vector<NotActivations> nots_;
};

}  // namespace

// plain holds the pattern with escapes removed, and the scan stops at the first special character.
// Under nocase the pattern is never treated as plain text, and the program is compiled either way.
GlobPattern::GlobPattern(std::string_view pattern, GlobOptions opts) : prog_(std::make_unique<Program>()), opts_(opts) {
  prog_->opts = opts;
  // A pattern without special characters is compared as text.
  bool special = false;
  std::string plain;
  for (std::size_t i = 0; i < pattern.size() && !special; ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      plain += pattern[++i];
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || is_group_start(pattern, i, opts)) special = true;
    plain += c;
  }
  if (!special && !opts.nocase) {
    literal_ = true;
    text_ = std::move(plain);
  }
  Compiler(*prog_, prog_->opts).compile_main(pattern);
  const Code& main = prog_->codes[0];
  // Only an ASCII first literal, without nocase, is stored, because search compares it byte for
  // byte with memchr. "x*" sets first_byte to 'x'.
  if (!main.insts.empty() && main.insts[0].op == Op::Char && main.insts[0].c < 0x80 && !opts.nocase)
    prog_->first_byte = static_cast<int>(main.insts[0].c);
}

GlobPattern::~GlobPattern() = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;

// The callback stops the run once an end reaches the text's end; an aborted run reports no match.
bool GlobPattern::matches(std::string_view text, Deadline& dl) const {
  if (literal_) return text == text_;
  bool found = false;
  Runner r(*prog_, 0, text, dl);
  r.anchored(0, [&](std::size_t e) {
    if (e == text.size()) found = true;
    return !found;
  });
  return found && !r.aborted();
}

// The first reported end is the shortest, so the run stops there; the result is a length from 0,
// or npos.
std::size_t GlobPattern::shortest_prefix(std::string_view text, Deadline& dl) const {
  if (literal_) return text.substr(0, text_.size()) == text_ ? text_.size() : npos;
  std::size_t found = npos;
  Runner r(*prog_, 0, text, dl);
  r.anchored(0, [&](std::size_t e) {
    found = e;
    return false;
  });
  return r.aborted() ? npos : found;
}

// The callback keeps going, so the last reported end, the longest, is kept.
std::size_t GlobPattern::longest_prefix(std::string_view text, Deadline& dl) const {
  if (literal_) return text.substr(0, text_.size()) == text_ ? text_.size() : npos;
  std::size_t found = npos;
  Runner r(*prog_, 0, text, dl);
  r.anchored(0, [&](std::size_t e) {
    found = e;
    return true;
  });
  return r.aborted() ? npos : found;
}

// Returns the start of the longest matching suffix, which is the smallest matching start. Without
// `!(..)`, one search pass finds it, with matches required to end at the text's end; otherwise
// each character start is tried from 0.
std::size_t GlobPattern::longest_suffix(std::string_view text, Deadline& dl) const {
  if (literal_) {
    if (text.size() < text_.size() || text.substr(text.size() - text_.size()) != text_) return npos;
    return text.size() - text_.size();
  }
  if (!prog_->codes[0].has_not) {
    Runner r(*prog_, 0, text, dl);
    std::size_t b = npos, e = npos;
    return r.search(0, true, b, e) ? b : npos;
  }
  for (std::size_t k = 0; k <= text.size();) {
    if (matches(text.substr(k), dl)) return k;
    if (dl.expired()) return npos;
    if (k == text.size()) break;
    k += opts_.bytes ? 1 : decode_utf8(text, k).len;
  }
  return npos;
}

// Returns the start of the shortest matching suffix, which is the rightmost matching start. With
// `!(..)`, starts are tried from text.size() down to 0, skipping positions inside a character.
std::size_t GlobPattern::shortest_suffix(std::string_view text, Deadline& dl) const {
  if (literal_) return longest_suffix(text, dl);
  if (!prog_->codes[0].has_not) {
    Runner r(*prog_, 0, text, dl);
    std::size_t b = npos;
    return r.rightmost_full(b) ? b : npos;
  }
  for (std::size_t k = text.size() + 1; k-- > 0;) {
    if (!at_char_boundary(text, k)) continue;
    if (matches(text.substr(k), dl)) return k;
    if (dl.expired()) return npos;
  }
  return npos;
}

// A continuation byte is inside a character only if a lead found up to 3 bytes back decodes to a
// code point below kRawByte that spans k. Otherwise it counts as a boundary.
bool GlobPattern::at_char_boundary(std::string_view text, std::size_t k) const {
  if (opts_.bytes || k == 0 || k >= text.size()) return true;
  if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return true;
  std::size_t lead = k;
  while (lead > 0 && k - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  Utf8Char u = decode_utf8(text, lead);
  return !(u.cp < kRawByte && lead + u.len > k);
}

// An empty plain pattern matches the empty stretch at from, provided from is not past the text's
// end.
bool GlobPattern::find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end,
                       Deadline& dl) const {
  if (literal_) {
    if (text_.empty()) {
      if (from > text.size()) return false;
      begin = end = from;
      return true;
    }
    std::size_t at = text.find(text_, from);
    if (at == std::string_view::npos) return false;
    begin = at;
    end = at + text_.size();
    return true;
  }
  if (!prog_->codes[0].has_not) {
    Runner r(*prog_, 0, text, dl);
    return r.search(from, false, begin, end) && !r.aborted();
  }
  // With `!(..)`, each character start from `from` is tried in turn, taking the longest match at
  // the first start that matches.
  for (std::size_t k = from; k <= text.size();) {
    std::size_t len = longest_prefix(text.substr(k), dl);
    if (dl.expired()) return false;
    if (len != npos) {
      begin = k;
      end = k + len;
      return true;
    }
    if (k == text.size()) break;
    k += opts_.bytes ? 1 : decode_utf8(text, k).len;
  }
  return false;
}

// Compiles the pattern afresh on each call.
bool glob_matches(std::string_view pattern, std::string_view text, GlobOptions opts, Deadline& dl) {
  return GlobPattern(pattern, opts).matches(text, dl);
}

}  // namespace kivo::shell
