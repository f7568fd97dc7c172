// Arithmetic: bash's 64-bit integer expressions for $(( )), (( )), let, array indices.
#include <cstring>
#include <optional>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

namespace ast {
struct ArithExpr {
  enum class K { Num, Var, Unary, Binary, Assign, PreInc, PostInc, Ternary, Logical };
  K k = K::Num;
  std::int64_t num = 0;
  std::string name;
  std::shared_ptr<ArithExpr> index;  // a[i]
  std::string index_raw;
  // The subscript is no arithmetic (A['key'] of an associative array): the parse error, raised
  // only if the variable turns out to be an indexed array.
  std::string index_error, index_error_token;
  std::string op;
  std::shared_ptr<ArithExpr> a, b, c;
  // Where an error found while evaluating points into the expression's text, as bash shows
  // it: division by zero at the divisor, a negative exponent at the token after it.
  std::size_t rhs_pos = 0, after_pos = 0;
};
}  // namespace ast

namespace {

using ast::ArithExpr;
using Ptr = std::shared_ptr<ArithExpr>;

struct ArithError {
  std::string msg;
  std::string token;
  // The expression the error belongs to (a variable's value, a subscript): empty for the text
  // being evaluated. bash names the innermost one.
  std::string expr;
  // An assignment to a read-only variable, already reported as bash reports it ("r: readonly variable")
  bool readonly_assignment = false;
};

// Thrown by an evaluation that meets a subscript to expand as a word (`a[$(cmd)]` in a variable's
// value), which needs the asynchronous expander: the caller expands it and evaluates again.
struct NeedExpansion {
  std::string raw;
};

// A subscript taken from a variable's value still holds expansions: bash expands it as a word
// before evaluating it.
bool needs_word_expansion(const std::string& raw) {
  return raw.find('$') != std::string::npos || raw.find('`') != std::string::npos;
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class ArithParser {
 public:
  explicit ArithParser(std::string_view s) : s_(s) {}

  Ptr parse_all() {
    skip();
    if (pos_ >= s_.size()) {
      auto n = std::make_shared<ArithExpr>();
      return n;  // empty expression is 0
    }
    Ptr e = comma();
    skip();
    if (pos_ < s_.size()) {
      // a value followed by an assignment operator: `3 = 4`
      bool assigns = s_[pos_] == '=' && s_.substr(pos_, 2) != "==";
      for (std::string_view op : {"+=", "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "^=", "|="})
        if (s_.substr(pos_, op.size()) == op) assigns = true;
      fail(assigns ? "attempted assignment to non-variable" : "syntax error in expression");
    }
    return e;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Consumes an n-character token at pos_.
  void take(std::size_t n) {
    last_tok_ = pos_;
    pos_ += n;
  }
  bool eat(std::string_view op) {
    skip();
    if (s_.substr(pos_, op.size()) == op) {
      take(op.size());
      return true;
    }
    return false;
  }
  // What bash shows as the error token: the rest of the text from the next token, or from the
  // last one when the text has ended.
  std::string lookahead_text() {
    skip();
    if (pos_ < s_.size()) return std::string(s_.substr(pos_));
    return last_tok_ == std::string_view::npos ? std::string() : std::string(s_.substr(last_tok_));
  }
  static bool starts_token(char c) {
    return is_name_char(c) || (c != 0 && std::strchr("+-*/%<>=!&|^,?:()~", c));
  }
  // A syntax error at the next token; a character that starts no token is bash's "invalid
  // arithmetic operator" whatever was expected.
  [[noreturn]] void fail(std::string msg) {
    skip();
    // bash reads the next token before it sees the error: a bad constant there is the error
    if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      std::size_t save = pos_;
      number();
      pos_ = save;
    }
    if (pos_ < s_.size() && !starts_token(s_[pos_]) && msg != "syntax error: operand expected")
      msg = "syntax error: invalid arithmetic operator";
    throw ArithError{std::move(msg), lookahead_text(), std::string(s_)};
  }
  bool peek_is(std::string_view op) {
    skip();
    return s_.substr(pos_, op.size()) == op;
  }
  Ptr node(ArithExpr::K k, std::string op, Ptr a, Ptr b = nullptr) {
    // Bounds the tree (and so the evaluator's recursion) for very long operator chains.
    if (++nodes_ > 10000) throw ArithError{"expression too complex", ""};
    auto n = std::make_shared<ArithExpr>();
    n->k = k;
    n->op = std::move(op);
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
  }
  void enter() {
    if (++depth_ > 200) throw ArithError{"expression nested too deeply", ""};
  }

  Ptr comma() {
    Ptr e = assign();
    while (eat(",")) e = node(ArithExpr::K::Binary, ",", e, assign());
    return e;
  }
  Ptr assign() {
    enter();
    std::size_t save = pos_;
    skip();
    if (pos_ < s_.size() && is_name_start(s_[pos_])) {
      Ptr target = primary_var();
      static const char* ops[] = {"<<=", ">>=", "**=", "+=", "-=", "*=", "/=", "%=", "&=", "^=", "|=", "="};
      skip();
      for (auto* op : ops) {
        std::size_t n = std::strlen(op);
        if (s_.substr(pos_, n) == op && !(n == 1 && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
          take(n);
          skip();
          std::size_t rhs = pos_;
          Ptr value = assign();
          auto a = node(ArithExpr::K::Assign, std::string(op, n - 1), value);
          a->rhs_pos = rhs;
          a->name = target->name;
          a->index = target->index;
          a->index_raw = target->index_raw; a->index_error = target->index_error; a->index_error_token = target->index_error_token;
          --depth_;
          return a;
        }
      }
    }
    pos_ = save;
    Ptr e = ternary();
    --depth_;
    return e;
  }
  Ptr ternary() {
    Ptr c = logor();
    if (eat("?")) {
      Ptr a = assign();
      if (!eat(":")) fail("`:' expected for conditional expression");
      Ptr b = assign();
      auto n = node(ArithExpr::K::Ternary, "?", a, b);
      n->c = c;
      return n;
    }
    return c;
  }
  // A binary node whose right operand starts at `rhs` (where bash points at a zero divisor) and
  // ends before the next token (where it points at a negative exponent).
  Ptr binary_node(std::string op, Ptr a, std::size_t rhs, Ptr b, ArithExpr::K k = ArithExpr::K::Binary) {
    auto n = node(k, std::move(op), std::move(a), std::move(b));
    n->rhs_pos = rhs;
    skip();
    n->after_pos = pos_ < s_.size() || last_tok_ == std::string_view::npos ? pos_ : last_tok_;
    return n;
  }
  std::size_t operand_start() {
    skip();
    return pos_;
  }
  Ptr logor() {
    Ptr e = logand();
    while (peek_is("||")) {
      take(2);
      std::size_t r = operand_start();
      e = binary_node("||", e, r, logand(), ArithExpr::K::Logical);
    }
    return e;
  }
  Ptr logand() {
    Ptr e = bitor_();
    while (peek_is("&&")) {
      take(2);
      std::size_t r = operand_start();
      e = binary_node("&&", e, r, bitor_(), ArithExpr::K::Logical);
    }
    return e;
  }
  Ptr bitor_() {
    Ptr e = bitxor();
    while (peek_is("|") && !peek_is("||") && !peek_is("|=")) {
      take(1);
      std::size_t r = operand_start();
      e = binary_node("|", e, r, bitxor());
    }
    return e;
  }
  Ptr bitxor() {
    Ptr e = bitand_();
    while (peek_is("^") && !peek_is("^=")) {
      take(1);
      std::size_t r = operand_start();
      e = binary_node("^", e, r, bitand_());
    }
    return e;
  }
  Ptr bitand_() {
    Ptr e = equality();
    while (peek_is("&") && !peek_is("&&") && !peek_is("&=")) {
      take(1);
      std::size_t r = operand_start();
      e = binary_node("&", e, r, equality());
    }
    return e;
  }
  Ptr equality() {
    Ptr e = relational();
    for (;;) {
      std::string op;
      if (peek_is("==")) op = "==";
      else if (peek_is("!=")) op = "!=";
      else return e;
      take(2);
      std::size_t r = operand_start();
      e = binary_node(op, e, r, relational());
    }
  }
  Ptr relational() {
    Ptr e = shift();
    for (;;) {
      std::string op;
      if (peek_is("<=")) op = "<=";
      else if (peek_is(">=")) op = ">=";
      else if (peek_is("<") && !peek_is("<<")) op = "<";
      else if (peek_is(">") && !peek_is(">>")) op = ">";
      else return e;
      take(op.size());
      std::size_t r = operand_start();
      e = binary_node(op, e, r, shift());
    }
  }
  Ptr shift() {
    Ptr e = additive();
    for (;;) {
      std::string op;
      if (peek_is("<<") && !peek_is("<<=")) op = "<<";
      else if (peek_is(">>") && !peek_is(">>=")) op = ">>";
      else return e;
      take(2);
      std::size_t r = operand_start();
      e = binary_node(op, e, r, additive());
    }
  }
  Ptr additive() {
    Ptr e = multiplicative();
    for (;;) {
      // a+++b: "++" after an operand is binary + followed by unary +
      if ((peek_is("+") && !peek_is("+=")) || (peek_is("-") && !peek_is("-="))) {
        std::string op(1, s_[pos_]);
        take(1);
        std::size_t r = operand_start();
        e = binary_node(op, e, r, multiplicative());
      } else {
        return e;
      }
    }
  }
  Ptr multiplicative() {
    Ptr e = power();
    for (;;) {
      std::string op;
      if (peek_is("*") && !peek_is("**") && !peek_is("*=")) op = "*";
      else if (peek_is("/") && !peek_is("/=")) op = "/";
      else if (peek_is("%") && !peek_is("%=")) op = "%";
      else return e;
      take(1);
      std::size_t r = operand_start();
      e = binary_node(op, e, r, power());
    }
  }
  Ptr power() {
    Ptr e = unary();
    if (peek_is("**") && !peek_is("**=")) {
      take(2);
      std::size_t r = operand_start();
      return binary_node("**", e, r, power());
    }
    return e;
  }
  Ptr unary() {
    enter();
    skip();
    Ptr r;
    if (peek_is("++") || peek_is("--")) {
      std::string op(s_.substr(pos_, 2));
      take(2);
      skip();
      if (pos_ < s_.size() && is_name_start(s_[pos_])) {
        Ptr v = primary_var();
        r = node(ArithExpr::K::PreInc, op, nullptr);
        r->name = v->name;
        r->index = v->index;
        r->index_raw = v->index_raw; r->index_error = v->index_error; r->index_error_token = v->index_error_token;
      } else {
        // --5 is -(-5): two tokens, the second one last
        last_tok_ += 1;
        r = node(ArithExpr::K::Unary, op.substr(0, 1), node(ArithExpr::K::Unary, op.substr(0, 1), unary()));
      }
    } else if (eat("!")) {
      r = node(ArithExpr::K::Unary, "!", unary());
    } else if (eat("~")) {
      r = node(ArithExpr::K::Unary, "~", unary());
    } else if (eat("-")) {
      r = node(ArithExpr::K::Unary, "-", unary());
    } else if (eat("+")) {
      r = node(ArithExpr::K::Unary, "+", unary());
    } else {
      r = postfix();
    }
    --depth_;
    return r;
  }
  Ptr postfix() {
    Ptr e = primary();
    if (e->k == ArithExpr::K::Var) {
      if (peek_is("++") || peek_is("--")) {
        std::string op(s_.substr(pos_, 2));
        take(2);
        auto n = node(ArithExpr::K::PostInc, op, nullptr);
        n->name = e->name;
        n->index = e->index;
        n->index_raw = e->index_raw; n->index_error = e->index_error; n->index_error_token = e->index_error_token;
        return n;
      }
    }
    return e;
  }
  Ptr primary_var() {
    skip();
    std::size_t st = pos_;
    last_tok_ = st;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    auto n = std::make_shared<ArithExpr>();
    n->k = ArithExpr::K::Var;
    n->name = std::string(s_.substr(st, pos_ - st));
    if (pos_ < s_.size() && s_[pos_] == '[') {
      int depth = 0;
      std::size_t q = pos_;
      for (; q < s_.size(); ++q) {
        if (s_[q] == '[') ++depth;
        else if (s_[q] == ']' && --depth == 0) break;
      }
      if (q >= s_.size()) throw ArithError{"bad array subscript", std::string(s_.substr(st)), std::string(s_)};
      n->index_raw = std::string(s_.substr(pos_ + 1, q - pos_ - 1));
      ArithParser sub(n->index_raw);
      sub.depth_ = depth_;
      try {
        // a subscript still to be expanded as a word is parsed once it is expanded
        if (!needs_word_expansion(n->index_raw)) n->index = sub.parse_all();
      } catch (ArithError& e) {
        if (n->index_raw.empty()) throw;
        n->index_error = e.msg;
        n->index_error_token = e.token;
      }
      pos_ = q + 1;
    }
    return n;
  }
  Ptr primary() {
    skip();
    if (pos_ >= s_.size()) fail("syntax error: operand expected");
    char c = s_[pos_];
    if (c == '(') {
      take(1);
      enter();
      Ptr e = comma();
      --depth_;
      if (!eat(")")) fail("missing `)'");
      return e;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return number();
    if (is_name_start(c)) return primary_var();
    fail("syntax error: operand expected");
  }
  Ptr number() {
    std::size_t st = pos_;
    last_tok_ = st;
    while (pos_ < s_.size() && (is_name_char(s_[pos_]) || s_[pos_] == '#' || s_[pos_] == '@')) ++pos_;
    std::string t(s_.substr(st, pos_ - st));
    auto n = std::make_shared<ArithExpr>();
    try {
      n->num = parse_number(t);
    } catch (ArithError& e) {
      // bash shows the expression up to the bad constant
      e.expr = std::string(s_.substr(0, pos_));
      throw;
    }
    return n;
  }

 public:
  static std::int64_t parse_number(const std::string& t) {
    auto bad = [&]() -> std::int64_t { throw ArithError{"value too great for base", t}; };
    std::uint64_t v = 0;
    auto digit_val = [](char c, int base) -> int {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'Z') d = base <= 36 ? c - 'A' + 10 : c - 'A' + 36;
      else if (c == '@') d = 62;
      else if (c == '_') d = 63;
      else return 99;
      return d;
    };
    auto hash = t.find('#');
    if (hash != std::string::npos) {
      int base = 0;
      for (std::size_t i = 0; i < hash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) throw ArithError{"invalid number", t};
        base = base * 10 + (t[i] - '0');
        if (base > 64) break;
      }
      if (base < 2 || base > 64 || t[0] == '0') throw ArithError{"invalid arithmetic base", t};
      if (hash + 1 >= t.size()) throw ArithError{"invalid integer constant", t};
      for (std::size_t i = hash + 1; i < t.size(); ++i) {
        int d = digit_val(t[i], base);
        if (d >= base) bad();
        v = v * base + d;
      }
      return static_cast<std::int64_t>(v);
    }
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      if (t.size() == 2) return 0;  // bash reads a bare 0x as 0
      for (std::size_t i = 2; i < t.size(); ++i) {
        int d = digit_val(t[i], 16);
        if (d >= 16) bad();
        v = v * 16 + d;
      }
      return static_cast<std::int64_t>(v);
    }
    int base = (t.size() > 1 && t[0] == '0') ? 8 : 10;
    for (char c : t) {
      int d = digit_val(c, base);
      if (d >= base) bad();
      v = v * base + d;
    }
    return static_cast<std::int64_t>(v);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t last_tok_ = std::string_view::npos;  // start of the last token consumed
  int depth_ = 0;
  int nodes_ = 0;
};

std::int64_t ipow(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  std::uint64_t ub = static_cast<std::uint64_t>(b);
  std::uint64_t ur = 1;
  while (e > 0) {
    if (e & 1) ur *= ub;
    ub *= ub;
    e >>= 1;
  }
  r = static_cast<std::int64_t>(ur);
  return r;
}

// Levels of variables whose values are evaluated inside one another, below the expression itself.
constexpr int kMaxExpressionNesting = 1023;

struct Evaluator {
  Shell& sh;
  Io& io;
  // The text the tree being evaluated was parsed from (error tokens point into it).
  std::string_view text;
  int depth = 0;
  // Subscripts expanded as words by the caller, in the order this evaluation meets them; when
  // `can_expand`, meeting one more throws NeedExpansion.
  const std::vector<std::string>* expansions = nullptr;
  std::size_t next_expansion = 0;
  bool can_expand = false;
  // The variables this evaluation assigned, as they were before (nullopt: did not exist), so
  // that an evaluation interrupted for an expansion can be undone and run again.
  std::vector<std::pair<std::string, std::optional<Var>>> journal;

  [[noreturn]] void fail(std::string msg, std::size_t at) {
    throw ArithError{std::move(msg), std::string(text.substr(std::min(at, text.size()))), std::string(text)};
  }

  // Evaluates `tree` parsed from `source` (a variable's value, a subscript).
  std::int64_t eval_in(std::string_view source, const ArithExpr& tree) {
    std::string_view saved = text;
    text = source;
    std::int64_t r = eval(tree);
    text = saved;
    return r;
  }
  std::int64_t eval_text(const std::string& source) {
    ArithParser p(source);
    Ptr tree = p.parse_all();
    return eval_in(source, *tree);
  }

  std::string expanded_subscript(const std::string& raw) {
    if (expansions && next_expansion < expansions->size()) return (*expansions)[next_expansion++];
    if (can_expand) throw NeedExpansion{raw};
    return raw;  // no expander here: taken as it stands
  }

  std::int64_t index_of(const ArithExpr& e) {
    if (needs_word_expansion(e.index_raw)) return eval_text(expanded_subscript(e.index_raw));
    if (!e.index_error.empty()) throw ArithError{e.index_error, e.index_error_token, e.index_raw};
    return e.index ? eval_in(e.index_raw, *e.index) : 0;
  }

  static bool has_index(const ArithExpr& e) {
    return e.index || !e.index_error.empty() || needs_word_expansion(e.index_raw);
  }

  void remember(const std::string& name) {
    if (!can_expand) return;
    for (auto& [n, v] : journal)
      if (n == name) return;
    const Var* v = sh.find_var(name);
    journal.emplace_back(name, v ? std::optional<Var>(*v) : std::nullopt);
  }
  void undo() {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      if (!it->second) {
        sh.unset_var(it->first);
      } else if (Var* v = sh.find_var(it->first)) {
        *v = *it->second;
      }
    }
    journal.clear();
  }

  // The key of A[...] for an associative array: the subscript's text with its quotes removed
  // and variables substituted; unbalanced quotes are the subscript's syntax error.
  std::string assoc_key_of(const ArithExpr& e) {
    if (needs_word_expansion(e.index_raw)) return expanded_subscript(e.index_raw);
    if (!e.index_error.empty()) {
      char q = 0;
      for (std::size_t i = 0; i < e.index_raw.size(); ++i) {
        char c = e.index_raw[i];
        if (c == '\\' && q != '\'') ++i;
        else if (!q && (c == '\'' || c == '"')) q = c;
        else if (c == q) q = 0;
      }
      if (q) throw ArithError{e.index_error, e.index_error_token, e.index_raw};
    }
    return sh.assoc_key(e.index_raw);
  }

  std::string key_of(const ArithExpr& e) {
    Var* v = sh.find_var(sh.resolve_nameref(e.name));
    if (v && v->type == Var::Type::Assoc) return assoc_key_of(e);
    return std::to_string(index_of(e));
  }

  std::int64_t get(const ArithExpr& e) {
    std::string name = sh.resolve_nameref(e.name);
    std::string value;
    Var* v = sh.find_var(name);
    if (has_index(e)) {
      if (v && v->type == Var::Type::Assoc) {
        auto it = v->assoc.find(assoc_key_of(e));
        if (it != v->assoc.end()) value = it->second;
      } else if (v) {
        std::int64_t i = index_of(e);
        if (v->type == Var::Type::Str) {
          if (i == 0 && v->has_value) value = v->value;
        } else {
          if (i < 0 && !v->arr.empty()) i += v->arr.rbegin()->first + 1;
          auto it = v->arr.find(i);
          if (it != v->arr.end()) value = it->second;
        }
      } else {
        index_of(e);
        if (sh.st.opt.nounset) {
          sh.err(io, e.name + ": unbound variable");
          sh.expansion_exit();
        }
      }
    } else {
      if (sh.is_special_param(name)) {
        value = sh.special_param(name).value_or("");
      } else if (!v && (name == "LINENO" || name == "RANDOM" || name == "SECONDS" || name == "BASHPID")) {
        value = sh.get_var(name).value_or("");
      } else if (!v || (!v->has_value && v->arr.empty())) {
        if (sh.st.opt.nounset) {
          sh.err(io, e.name + ": unbound variable");
          sh.expansion_exit();
        }
        return 0;
      } else if (v->type == Var::Type::Str) {
        value = v->value;
      } else if (v->type == Var::Type::Indexed) {
        auto it = v->arr.find(0);
        if (it != v->arr.end()) value = it->second;
      } else {
        auto it = v->assoc.find("0");
        if (it != v->assoc.end()) value = it->second;
      }
    }
    return value_of(value);
  }

  // A plain decimal number (no leading zero, which would make it octal) needs no parser.
  static bool plain_decimal(const std::string& v, std::int64_t& n) {
    std::size_t i = v[0] == '-' ? 1 : 0;
    if (i >= v.size() || v.size() - i > 18 || (v[i] == '0' && v.size() - i > 1)) return false;
    for (std::size_t k = i; k < v.size(); ++k)
      if (v[k] < '0' || v[k] > '9') return false;
    n = std::stoll(v);
    return true;
  }

  // A variable's value is an expression of its own, evaluated where it is used.
  std::int64_t value_of(const std::string& value) {
    if (value.empty()) return 0;
    std::int64_t n = 0;
    if (plain_decimal(value, n)) return n;
    // bash evaluates at most 1024 expressions inside one another (the outermost one included)
    if (++depth >= kMaxExpressionNesting) throw ArithError{"expression recursion level exceeded", value, value};
    std::int64_t r = eval_text(value);
    --depth;
    return r;
  }

  void set(const ArithExpr& e, std::int64_t value) {
    std::string s = std::to_string(value);
    remember(sh.resolve_nameref(e.name));
    if (has_index(e)) {
      std::string name = sh.resolve_nameref(e.name);
      Var& v = sh.var_for_write(name);
      if (v.readonly) {
        sh.err(io, e.name + ": readonly variable");
        throw ArithError{"readonly variable", e.name, "", true};
      }
      if (v.type == Var::Type::Assoc) {
        std::string key = assoc_key_of(e);
        sh.var_for_write(name).assoc[key] = s;
      } else {
        if (v.type == Var::Type::Str) {
          v.type = Var::Type::Indexed;
          if (v.has_value) v.arr[0] = v.value;
          v.value.clear();
        }
        std::int64_t i = index_of(e);
        if (i < 0 && !v.arr.empty()) i += v.arr.rbegin()->first + 1;
        v.arr[i] = s;
      }
      v.has_value = true;
      return;
    }
    if (!sh.set_var(e.name, s, &io)) throw ArithError{"readonly variable", e.name, "", true};
  }

  std::int64_t binary(const ArithExpr& node, const std::string& op, std::int64_t a, std::int64_t b) {
    using U = std::uint64_t;
    switch (op[0]) {
      case '+': return static_cast<std::int64_t>(static_cast<U>(a) + static_cast<U>(b));
      case '-': return static_cast<std::int64_t>(static_cast<U>(a) - static_cast<U>(b));
      case '*':
        if (op == "**") {
          if (b < 0) fail("exponent less than 0", node.k == ArithExpr::K::Assign ? node.rhs_pos : node.after_pos);
          return ipow(a, b);
        }
        return static_cast<std::int64_t>(static_cast<U>(a) * static_cast<U>(b));
      case '/':
      case '%':
        if (b == 0) fail("division by 0", node.rhs_pos);
        if (a == INT64_MIN && b == -1) return op == "/" ? a : 0;
        return op == "/" ? a / b : a % b;
      case '<':
        if (op == "<<") return static_cast<std::int64_t>(static_cast<U>(a) << (b & 63));
        if (op == "<=") return a <= b;
        return a < b;
      case '>':
        if (op == ">>") return a >> (b & 63);
        if (op == ">=") return a >= b;
        return a > b;
      case '=': return a == b;
      case '!': return a != b;
      case '&': return a & b;
      case '|': return a | b;
      case '^': return a ^ b;
      case ',': return b;
    }
    throw ArithError{"unknown operator", op};
  }

  std::int64_t eval(const ArithExpr& e) {
    switch (e.k) {
      case ArithExpr::K::Num: return e.num;
      case ArithExpr::K::Var: return get(e);
      case ArithExpr::K::Unary: {
        std::int64_t a = eval(*e.a);
        switch (e.op[0]) {
          case '-': return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a));
          case '+': return a;
          case '!': return !a;
          case '~': return ~a;
        }
        return a;
      }
      case ArithExpr::K::Binary: {
        std::int64_t a = eval(*e.a);
        return binary(e, e.op, a, eval(*e.b));
      }
      case ArithExpr::K::Logical: {
        std::int64_t a = eval(*e.a);
        if (e.op == "&&") return a ? (eval(*e.b) != 0) : 0;
        return a ? 1 : (eval(*e.b) != 0);
      }
      case ArithExpr::K::Ternary: return eval(*e.c) ? eval(*e.a) : eval(*e.b);
      case ArithExpr::K::Assign: {
        // x op= v reads x before evaluating v, as bash does: x=1; x += x += 2 is 4
        std::int64_t old = e.op.empty() ? 0 : get(e);
        std::int64_t value = eval(*e.a);
        if (!e.op.empty()) value = binary(e, e.op, old, value);
        set(e, value);
        return value;
      }
      case ArithExpr::K::PreInc: {
        std::int64_t v = static_cast<std::int64_t>(static_cast<std::uint64_t>(get(e)) + (e.op == "++" ? 1 : -1));
        set(e, v);
        return v;
      }
      case ArithExpr::K::PostInc: {
        std::int64_t v = get(e);
        set(e, static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + (e.op == "++" ? 1 : -1)));
        return v;
      }
    }
    return 0;
  }
};

}  // namespace

void Shell::report_arith_error(const std::string& msg, const std::string& token, const std::string& expr,
                               const std::string& text, Io& io) {
  std::string shown = expr.empty() ? text : expr;
  std::size_t lead = 0;
  while (lead < shown.size() && std::isspace(static_cast<unsigned char>(shown[lead]))) ++lead;
  std::string where = arith_where ? std::string(arith_where) + ": " : std::string();
  err(io, where + shown.substr(lead) + ": " + msg + " (error token is \"" + token + "\")");
}

void Shell::arith_failed(const std::string& msg, const std::string& token, const std::string& expr,
                         bool readonly_assignment, const std::string& text, Io& io) {
  if (!readonly_assignment) report_arith_error(msg, token, expr, text, io);
  // $((r=1)) of a read-only r ends a POSIX shell as a failed assignment does; (( )) and let do not
  if (readonly_assignment && !arith_where && posix_mode()) expansion_exit();
  throw CommandAbort{};
}

std::int64_t Shell::eval_arith_string(const std::string& text, Io& io) {
  try {
    ArithParser p(text);
    Ptr tree = p.parse_all();
    Evaluator ev{*this, io, text};
    return ev.eval(*tree);
  } catch (ArithError& e) {
    arith_failed(e.msg, e.token, e.expr, e.readonly_assignment, text, io);
  }
}

std::int64_t Shell::arith_var_value(const std::string& name, int, Io& io) {
  auto v = get_var(name);
  if (!v || v->empty()) return 0;
  return eval_arith_string(*v, io);
}

asio::awaitable<std::int64_t> Shell::eval_arith_text(const std::string& text, std::shared_ptr<ast::ArithExpr>& cache,
                                                    Io& io) {
  // Subscripts met in variables' values that must first be expanded as words (`a[$(cmd)]`):
  // the evaluation stops at the first one not yet expanded, the expansion runs (with the
  // variables as the evaluation left them), the evaluation's assignments are undone, and it
  // runs again from the start with one more expansion at hand.
  std::vector<std::string> expansions;
  for (;;) {
    std::optional<NeedExpansion> need;
    Evaluator ev{*this, io, text};
    ev.expansions = &expansions;
    ev.can_expand = true;
    try {
      if (!cache) {
        ArithParser p(text);
        cache = p.parse_all();
      }
      co_return ev.eval(*cache);
    } catch (ArithError& e) {
      arith_failed(e.msg, e.token, e.expr, e.readonly_assignment, text, io);
    } catch (NeedExpansion& n) {
      need = std::move(n);
    }
    std::string expanded;
    if (auto w = parse_word_text(need->raw)) expanded = co_await expand_string(*w, io);
    else expanded = need->raw;
    ev.undo();
    expansions.push_back(std::move(expanded));
    check_deadline();
  }
}

asio::awaitable<std::int64_t> Shell::arith(const std::string& text, Io& io) {
  std::shared_ptr<ast::ArithExpr> none;
  co_return co_await eval_arith_text(text, none, io);
}

asio::awaitable<std::int64_t> Shell::eval_arith_word(const ast::WordPart& part, Io& io) {
  bool literal = true;
  for (auto& p : part.parts)
    if (p.kind != ast::WordPart::Kind::Literal && p.kind != ast::WordPart::Kind::Escaped) literal = false;
  if (literal) {
    std::string text;
    for (auto& p : part.parts) text += p.text;
    co_return co_await eval_arith_text(text, part.arith_cache, io);
  }
  ast::Word w;
  w.parts = part.parts;
  std::string text = co_await expand_string(w, io);
  std::shared_ptr<ast::ArithExpr> none;
  co_return co_await eval_arith_text(text, none, io);
}

}  // namespace kivo::shell
