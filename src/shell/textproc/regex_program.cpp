/*
 * Turns the ECMAScript-like text made by posix_to_ecmascript into a Program for the matchers.
 * Parser builds a Node tree by recursive descent (alternation, concatenation, repetition, atom).
 * While parsing, it appends byte sets and character classes to the Program's tables and records
 * the groups that back-references name. Compiler flattens the tree into Split/Jmp code, and
 * analyse walks the empty transitions from the start to set the anchoring and first-byte hints.
 * compile_program runs these three steps in order. Nesting, repetition counts and program size are
 * capped, so a pathological pattern ends with "Regular expression too big".
 */
#include "shell/textproc/regex_program.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace kivo::shell::textproc {

bool CharClass::contains(char32_t cp) const {
  bool in;
  // ASCII code points are read from the bitmap. Others are looked up in the sorted, merged ranges,
  // then in the named-class bits.
  if (cp < 128) {
    in = ascii[cp];
  } else {
    // upper_bound finds the first range starting past cp, so only the range before it can hold cp.
    // With ranges [0x100,0x17F] and [0x391,0x3A9], cp 0x3A0 selects the second range, and 0x3A0 ≤
    // 0x3A9.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t v, const auto& r) { return v < r.first; });
    in = it != ranges.begin() && cp <= std::prev(it)->second;
    // bits &= bits - 1 clears the lowest set bit, so each named class is tested once;
    // __builtin_ctz turns that bit back into its NamedClass value.
    for (std::uint16_t bits = named; !in && bits != 0; bits &= bits - 1)
      in = in_class(cp, static_cast<NamedClass>(__builtin_ctz(bits)));
  }
  // Negation flips membership after the lookup; '.' is an empty negated class, so every decodable
  // character is in it.
  return in != negate;
}

unsigned Program::char_length(const Inst& in, std::string_view text, size_t pos) const {
  utf8::Decoded d = utf8::decode(text, pos);
  // A length of 0 means no decodable character at pos, and that fails even a negated class.
  // Otherwise the result is the bytes consumed, e.g. 2 for "é".
  if (d.len == 0 || !classes[static_cast<size_t>(in.x)].contains(d.cp)) return 0;
  return d.len;
}

namespace {

struct Node;
using NodeP = std::unique_ptr<Node>;

// A parse-tree node. kids holds the operands: one for Group and Repeat, any number for Concat and
// Alt.
struct Node {
  enum Kind { Byte, Set, Class, Bol, Eol, WordB, NotWordB, Group, Concat, Alt, Repeat, Backref } kind;
  unsigned char c = 0;
  int index = 0;         // Set, Class: table index; Group, Backref: group number
  int min = 0, max = 0;  // Repeat; max -1 for unbounded
  std::vector<NodeP> kids;
};

NodeP make(Node::Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

// Collects the members of a bracket expression (or of one literal character under -i).
struct ClassBuilder {
  CharClass cls;
  // Members at or above 128 as inclusive code-point ranges, sorted and merged only by finish.
  std::vector<std::pair<char32_t, char32_t>> wide;

  // Every member of a named class: its ASCII ones as bits, the rest by the class itself.
  void add_class(NamedClass k) {
    for (char32_t c = 0; c < 128; ++c)
      if (in_class(c, k)) cls.ascii[c] = true;
    // Digit and Xdigit get no bit in the named mask, so only their ASCII members count; every
    // other named class also tests wider code points through that mask.
    if (k != NamedClass::Digit && k != NamedClass::Xdigit) cls.named |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(k));
  }

  // A range is split at 128: add(0x60, 0x100) sets bits 0x60 to 0x7F and records [0x80, 0x100].
  void add(char32_t lo, char32_t hi) {
    for (char32_t c = lo; c <= std::min<char32_t>(hi, 127); ++c) cls.ascii[c] = true;
    if (hi >= 128) wide.emplace_back(std::max<char32_t>(lo, 128), hi);
  }
  // Adds the other case of every member (ranges of a few thousand code points at most: the
  // pairs of utf8::other_case all lie below U+0460).
  void fold() {
    // A and a are 0x20 apart, so each ASCII letter pair is set together when either is present.
    for (char32_t c = 'A'; c <= 'Z'; ++c) {
      if (cls.ascii[c] || cls.ascii[c + 0x20]) cls.ascii[c] = cls.ascii[c + 0x20] = true;
    }
    std::vector<std::pair<char32_t, char32_t>> extra;
    for (auto [lo, hi] : wide) {
      // Code points past 0x460 are not visited, per the rule above. New members go to extra first,
      // because add appends to wide, which this loop is iterating.
      for (char32_t c = lo; c <= std::min<char32_t>(hi, 0x460); ++c) {
        char32_t o = utf8::other_case(c);
        if (o != c) extra.emplace_back(o, o);
      }
    }
    for (auto [lo, hi] : extra) add(lo, hi);
  }
  CharClass finish(bool negate) {
    // Sorting by the low end lets one pass merge overlapping or adjacent ranges: [0x100,0x110] and
    // [0x111,0x120] become [0x100,0x120].
    std::sort(wide.begin(), wide.end());
    for (auto r : wide) {
      if (!cls.ranges.empty() && r.first <= cls.ranges.back().second + 1)
        cls.ranges.back().second = std::max(cls.ranges.back().second, r.second);
      else
        cls.ranges.push_back(r);
    }
    cls.negate = negate;
    return cls;
  }
};

// Recursive descent over the translated text: alt calls concat, concat calls repeat, repeat calls
// atom. i_ is the read position and depth_ the current group nesting. groups numbers capturing
// groups in the order of their '('.
class Parser {
 public:
  Parser(std::string_view s, Program& prog, std::string& error)
      : s_(s), prog_(prog), error_(error) {}

  NodeP parse() {
    auto n = alt();
    if (!n) return nullptr;
    // concat stops at ')', so a ')' left over at the top level had no open group.
    if (i_ < s_.size()) {
      error_ = s_[i_] == ')' ? "Unmatched ) or \\)" : "Invalid regular expression";
      return nullptr;
    }
    return n;
  }
  int groups = 0;

 private:
  // An Alt node is built only when a '|' follows; a single branch is returned as it is. An empty
  // branch, as in "a|", is an empty Concat and matches the empty string.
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
    // Stops at '|' and ')' and leaves them to the caller.
    while (i_ < s_.size() && s_[i_] != '|' && s_[i_] != ')') {
      auto n = repeat();
      if (!n) return nullptr;
      c->kids.push_back(std::move(n));
    }
    return c;
  }

  // Parses "{m}", "{m,}" or "{m,n}" starting at s_[i_] == '{', with -1 for an unbounded max.
  // "{2,5}" gives 2 and 5, "{3,}" gives 3 and -1, and "{5,2}" is refused.
  bool interval(int& mn, int& mx) {
    size_t close = s_.find('}', i_);
    if (close == std::string_view::npos) {
      error_ = "Unmatched { or \\{";
      return false;
    }
    std::string_view body = s_.substr(i_ + 1, close - i_ - 1);
    size_t comma = body.find(',');
    auto num = [](std::string_view t, int& v) {
      if (t.empty()) return false;
      v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
        // The check runs after each digit, so the value stays at most 10009 and cannot overflow.
        if (v > 1000) return false;
      }
      return true;
    };
    bool ok;
    if (comma == std::string_view::npos) {
      ok = num(body, mn);
      mx = mn;
    } else {
      ok = num(body.substr(0, comma), mn);
      std::string_view hi = body.substr(comma + 1);
      if (ok && hi.empty()) mx = -1;
      else ok = ok && num(hi, mx) && mx >= mn;
    }
    if (!ok) {
      error_ = "Invalid content of \\{\\}";
      return false;
    }
    i_ = close + 1;
    return true;
  }

  NodeP repeat() {
    auto a = atom();
    if (!a) return nullptr;
    int stacked = 0;
    while (i_ < s_.size()) {
      char q = s_[i_];
      int mn, mx;
      if (q == '*' || q == '+' || q == '?') {
        mn = q == '+' ? 1 : 0;
        mx = q == '?' ? 1 : -1;
        ++i_;
      } else if (q == '{') {
        if (!interval(mn, mx)) return nullptr;
      } else {
        break;
      }
      // x** is x*, x+? is x*, ...: stacked simple quantifiers fold into one, so that a long
      // run of them neither nests deeply nor grows the program.
      bool simple = (mn <= 1 && (mx == 1 || mx == -1));
      if (simple && a->kind == Node::Repeat && a->min <= 1 && (a->max == 1 || a->max == -1)) {
        a->min = a->min * mn;
        a->max = (a->max == -1 || mx == -1) ? -1 : 1;
        continue;
      }
      // Each quantifier that cannot fold adds one more Repeat for emit to recurse through, so
      // stacked ones share the limit on group nesting.
      if (++stacked + depth_ > kMaxDepth) {
        error_ = "Regular expression too big";
        return nullptr;
      }
      auto r = make(Node::Repeat);
      r->min = mn;
      r->max = mx;
      r->kids.push_back(std::move(a));
      a = std::move(r);
    }
    return a;
  }

  // Under -i, an ASCII letter in a byte set brings its other case with it.
  int add_set(std::bitset<256> b) {
    if (prog_.icase) {
      for (int c = 'A'; c <= 'Z'; ++c)
        if (b[c] || b[c + 0x20]) b[c] = b[c + 0x20] = true;
    }
    prog_.sets.push_back(b);
    return static_cast<int>(prog_.sets.size() - 1);
  }

  NodeP class_node(CharClass cls) {
    prog_.classes.push_back(std::move(cls));
    auto n = make(Node::Class);
    n->index = static_cast<int>(prog_.classes.size() - 1);
    return n;
  }

  // Under -i, a letter becomes a two-member Set instead of a Byte.
  NodeP byte(unsigned char c) {
    if (prog_.icase && std::isalpha(c)) {
      std::bitset<256> b;
      b[c] = true;
      auto n = make(Node::Set);
      n->index = add_set(b);
      return n;
    }
    auto n = make(Node::Byte);
    n->c = c;
    return n;
  }

  // A literal character starting at s_[i_ - 1]: one node for all its bytes.
  NodeP literal(unsigned char lead) {
    // A multi-byte character moves i_ past its other bytes. A one-byte or undecodable character
    // goes to byte.
    utf8::Decoded d = utf8::decode(s_, i_ - 1);
    if (d.len <= 1) return byte(lead);
    i_ += d.len - 1;
    // A character with a case pair becomes a folded one-member class. Any other becomes a Concat
    // of its raw bytes, which the matchers compare without decoding.
    if (prog_.icase && utf8::other_case(d.cp) != d.cp) {
      ClassBuilder b;
      b.add(d.cp, d.cp);
      b.fold();
      return class_node(b.finish(false));
    }
    auto seq = make(Node::Concat);
    std::string_view bytes = s_.substr(i_ - d.len, d.len);
    for (char ch : bytes) {
      auto n = make(Node::Byte);
      n->c = static_cast<unsigned char>(ch);
      seq->kids.push_back(std::move(n));
    }
    return seq;
  }

  // Bitsets for ASCII only; bytes from 128 up are never members.
  static std::bitset<256> class_bits(char k) {
    std::bitset<256> b;
    for (int c = 0; c < 128; ++c) {
      bool in = false;
      switch (k) {
        case 'w': in = is_word_byte(static_cast<unsigned char>(c)); break;
        case 's': in = std::isspace(c); break;
        case 'd': in = std::isdigit(c); break;
      }
      b[c] = in;
    }
    return b;
  }

  // Reads one character. The loop in concat ensures i_ < s_.size() here.
  NodeP atom() {
    char c = s_[i_++];
    switch (c) {
      case '(': {
        // Nesting is bounded: the parser and the compiler recurse once per level.
        if (++depth_ > kMaxDepth) {
          error_ = "Regular expression too big";
          return nullptr;
        }
        // The number is taken at '(' before the inside is parsed, so "((a)b)" numbers the outer
        // group 1 and the inner one 2.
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
        n->index = g;
        n->kids.push_back(std::move(inner));
        return n;
      }
      case '.': {
        CharClass any;
        any.negate = true;  // nothing excluded: every valid character
        return class_node(std::move(any));
      }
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
          // \s and \d hold no letters, so their sets need no case folding.
          case 's': case 'd': {
            auto node = make(Node::Set);
            prog_.sets.push_back(class_bits(n));
            node->index = static_cast<int>(prog_.sets.size() - 1);
            return node;
          }
          case 'w': case 'W': case 'S': case 'D': {
            // \w is the word class beyond ASCII too; the negations take any other whole character.
            ClassBuilder b;
            if (n == 'w' || n == 'W') {
              b.add_class(NamedClass::Word);
            } else {
              std::bitset<256> bits = class_bits(static_cast<char>(std::tolower(n)));
              for (int k = 0; k < 128; ++k)
                if (bits[k]) b.add(static_cast<char32_t>(k), static_cast<char32_t>(k));
            }
            // The upper-case escapes are negated classes. So \W, \S and \D match any non-ASCII
            // character outside the class, as a whole character.
            return class_node(b.finish(std::isupper(static_cast<unsigned char>(n)) != 0));
          }
          case 'n': return byte('\n');
          case 't': return byte('\t');
          default: break;
        }
        // A back-reference may only name a group whose '(' has been read, including an enclosing
        // one as in "(a\1)". "\1(a)" is refused because groups is still 0.
        if (n >= '1' && n <= '9') {
          int g = n - '0';
          if (g > groups) {
            error_ = "Invalid back reference";
            return nullptr;
          }
          auto node = make(Node::Backref);
          node->index = g;
          // Each referenced group is listed once; compile_program sorts the list.
          if (std::find(prog_.backref_groups.begin(), prog_.backref_groups.end(), g) ==
              prog_.backref_groups.end())
            prog_.backref_groups.push_back(g);
          return node;
        }
        return literal(static_cast<unsigned char>(n));
      }
      default:
        return literal(static_cast<unsigned char>(c));
    }
  }

  // One member of a bracket expression at s_[i_]: a character (escaped with a backslash in
  // the translated text), as a code point.
  char32_t bracket_char() {
    // After a backslash, the next character is taken literally. An undecodable byte is returned as
    // its own value.
    if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
    utf8::Decoded d = utf8::decode(s_, i_);
    if (d.len == 0) return static_cast<unsigned char>(s_[i_++]);
    i_ += d.len;
    return d.cp;
  }

  // [:name:] inside brackets: the one class table (char_types.hpp). Under -i, upper and lower
  // both take every cased letter.
  bool named_class(std::string_view name, ClassBuilder& b) {
    NamedClass k;
    // [:word:] is refused inside brackets. Under -i, [:upper:] and [:lower:] both become every
    // cased letter.
    if (!class_named(name, k) || k == NamedClass::Word) return false;
    if (prog_.icase && (k == NamedClass::Upper || k == NamedClass::Lower)) {
      b.add_class(NamedClass::Upper);
      b.add_class(NamedClass::Lower);
      return true;
    }
    b.add_class(k);
    return true;
  }

  NodeP bracket() {
    ClassBuilder b;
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
        // [=x=] and [.x.] add each code point of their name as a member: "[[=a=]]" adds 'a'.
        if (kind != ':') {
          for (size_t k = 0; k < name.size();) {
            utf8::Decoded d = utf8::decode(name, k);
            char32_t cp = d.len ? d.cp : static_cast<unsigned char>(name[k]);
            b.add(cp, cp);
            k += d.len ? d.len : 1;
          }
          continue;
        }
        if (!named_class(name, b)) {
          error_ = "Invalid character class name";
          return nullptr;
        }
        continue;
      }
      char32_t lo = bracket_char();
      // A '-' right before ']' is literal, so "[a-]" holds 'a' and '-'. A reversed range such as
      // "z-a" is an error.
      if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
        ++i_;
        char32_t hi = bracket_char();
        if (hi < lo) {
          error_ = "Invalid range end";
          return nullptr;
        }
        b.add(lo, hi);
      } else {
        b.add(lo, lo);
      }
    }
    // Folding comes before the choice of form, so either form holds both cases.
    if (prog_.icase) b.fold();
    // A negation or a member beyond ASCII needs a CharClass, which decodes whole characters.
    if (!negate && b.wide.empty() && b.cls.named == 0) {
      // ASCII members only: a byte set, the matchers' fastest step.
      std::bitset<256> bits;
      for (int k = 0; k < 128; ++k) bits[k] = b.cls.ascii[k];
      auto n = make(Node::Set);
      prog_.sets.push_back(bits);
      n->index = static_cast<int>(prog_.sets.size() - 1);
      return n;
    }
    return class_node(b.finish(negate));
  }

  static constexpr int kMaxDepth = 500;
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  Program& prog_;
  std::string& error_;
};

// Flattens the tree into the instruction vector, with each node's code falling through to what
// follows. Once the program passes kMaxProgramSize, ok goes false and later nodes emit nothing.
class Compiler {
 public:
  explicit Compiler(std::vector<Inst>& prog) : prog_(prog) {}
  bool ok = true;

  void emit(const Node& n) {
    if (prog_.size() > kMaxProgramSize) {
      ok = false;
      return;
    }
    using I = Inst;
    switch (n.kind) {
      case Node::Byte: prog_.push_back({I::Byte, n.c}); break;
      case Node::Set: prog_.push_back({I::Set, 0, n.index}); break;
      case Node::Class:
        // A class takes four instructions: Char followed by three Cont slots.
        prog_.push_back({I::Char, 0, n.index});
        for (int k = 0; k < 3; ++k) prog_.push_back({I::Cont});
        break;
      case Node::Bol: prog_.push_back({I::Bol}); break;
      case Node::Eol: prog_.push_back({I::Eol}); break;
      case Node::WordB: prog_.push_back({I::WordB}); break;
      case Node::NotWordB: prog_.push_back({I::NotWordB}); break;
      case Node::Backref: prog_.push_back({I::Backref, 0, n.index}); break;
      case Node::Group:
        // Group n saves its start in slot 2n and its end in 2n+1; slots 0 and 1 hold the whole
        // match.
        prog_.push_back({I::Save, 0, 2 * n.index});
        emit(*n.kids[0]);
        prog_.push_back({I::Save, 0, 2 * n.index + 1});
        break;
      case Node::Concat:
        for (const auto& k : n.kids) emit(*k);
        break;
      // Kids A, B and C become: split(A, next), A, jmp end, split(B, next), B, jmp end, C. The x
      // of each Split goes to the earlier branch, and every jump is patched to the end once the
      // last branch is emitted.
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
        // The body is emitted again for each of min copies. Then comes a loop when max is -1, or
        // else max−min optional copies. "a{2,4}" becomes a, a, split(a), split(a), where each
        // split's y skips to the end, so skipping one copy skips the rest. Copies make the program
        // grow with the counts, hence the size check.
        for (int k = 0; k < n.min && ok; ++k) emit(body);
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
          for (int k = n.min; k < n.max && ok; ++k) {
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
  std::vector<Inst>& prog_;
};

// Explores the empty transitions from the start; assertions are passed through, so `first` is
// a superset of the bytes that can begin a match. A path is anchored when it passes a ^
// before its first byte; its bytes still count (in "^a|x" a match can begin with a or x).
void analyse(Program& p) {
  // Each instruction is explored at most twice, once reached unanchored and once after a ^.
  std::vector<int> seen(p.insts.size(), 0);  // bit 1: reached unanchored, bit 2: after ^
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
      const Inst& in = p.insts[static_cast<size_t>(pc)];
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
      // An Eol, a word boundary or any consuming instruction met before a ^ means the pattern is
      // not wholly anchored.
      if (!after_bol) only_bol = false;
      if (in.op == Inst::Eol || in.op == Inst::WordB || in.op == Inst::NotWordB) {
        pc += 1;
        continue;
      }
      if (in.op == Inst::Match) {
        can_be_empty = true;
      } else if (in.op == Inst::Byte) {
        first[in.c] = true;
      } else if (in.op == Inst::Set) {
        first |= p.sets[static_cast<size_t>(in.x)];
      } else if (in.op == Inst::Char) {
        const CharClass& cls = p.classes[static_cast<size_t>(in.x)];
        for (int k = 0; k < 128; ++k)
          if (cls.ascii[k] != cls.negate) first[k] = true;
        // A character beyond ASCII can begin with any UTF-8 lead byte from 0xC2 to 0xF4.
        for (int k = 0xC2; k <= 0xF4; ++k) first[k] = true;
      } else {
        first.set();  // a back-reference may begin with anything, or be empty
      }
      break;
    }
  }
  // The first-byte hint holds only when every match consumes a first byte from the set. "ab|cd"
  // gives {a, c}, while "a*" can be empty and gets no hint.
  p.anchored = only_bol;
  p.has_first = !can_be_empty && !only_bol && !first.all();
  p.first = first;
}

}  // namespace

std::optional<Program> compile_program(std::string_view ecma, bool icase, std::string& error) {
  Program prog;
  prog.icase = icase;
  NodeP root;
  {
    Parser parser(ecma, prog, error);
    root = parser.parse();
    if (!root) return std::nullopt;
    // Group 0 is the whole match, so there is one more group than the parser counted.
    prog.ngroups = static_cast<size_t>(parser.groups) + 1;
  }
  std::sort(prog.backref_groups.begin(), prog.backref_groups.end());
  Compiler comp(prog.insts);
  // Save 0 before the root and Save 1 after it mark the whole match.
  prog.insts.push_back({Inst::Save, 0, 0});
  comp.emit(*root);
  prog.insts.push_back({Inst::Save, 0, 1});
  prog.insts.push_back({Inst::Match});
  // Checked only after the closing Save and Match are appended; an oversized program is then
  // discarded.
  if (!comp.ok) {
    error = "Regular expression too big";
    return std::nullopt;
  }
  analyse(prog);
  return prog;
}

}  // namespace kivo::shell::textproc
