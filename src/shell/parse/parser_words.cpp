// The parser's word level: quoting, expansions and parameter operators.
#include "shell/parse/escapes.hpp"
#include "shell/parse/parser_impl.hpp"
#include "shell/scope_exit.hpp"

namespace kivo::shell::parse_detail {

// Consecutive Literal pieces are merged into one part, so reading "ab" one character at a time
// yields a single Literal "ab"; any other kind, Escaped included, always starts a new part, which
// keeps each escaped character apart from its neighbours.
void Parser::push_literal(std::vector<WordPart>& parts, std::string_view text, WordPart::Kind kind) {
  if (!parts.empty() && parts.back().kind == kind && kind == WordPart::Kind::Literal) {
    parts.back().text.append(text);
    return;
  }
  WordPart p;
  p.kind = kind;
  p.text = std::string(text);
  parts.push_back(std::move(p));
}

// Decides whether `c` ends the current word in `mode`. Heredoc and Arith text never stops, so such
// a word runs to the end of its text. ParamArg stops at '}' and, only when asked, at '/' (the
// pattern of ${x/pat/rep}) or ':' (the offset of ${x:off:len}).
bool Parser::word_stop(Mode mode, char c, int paren_depth, bool stop_slash, bool stop_colon) {
  switch (mode) {
    case Mode::Unquoted:
    case Mode::CasePat:
      return is_meta(c);
    // Regex: a '(' never ends the word, and a ')' ends it only at depth 0, where it closes an
    // enclosing construct. Blanks and ; & < > end it only outside parentheses, so `(a b)` stays
    // one word.
    case Mode::Regex:
      if (c == '(') return false;
      if (c == ')') return paren_depth == 0;
      if (c == '|') return paren_depth == 0 && false;
      if (paren_depth > 0) return false;
      return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '<' || c == '>';
    case Mode::ParamArg:
    case Mode::ParamArgDq:
      return c == '}' || (stop_slash && c == '/') || (stop_colon && c == ':');
    case Mode::Heredoc:
    case Mode::Arith:
      return false;
  }
  return false;
}

// DepthGuard counts nesting and polls the deadline on every call. The ScopeExit puts
// in_assignment_value_ back on return, so the flag set for an assignment's value reaches nested
// ${...} operands only while this word is being read.
Word Parser::parse_word(Mode mode, int, bool assignment_value, bool stop_slash, bool stop_colon) {
  DepthGuard g(*this);
  ScopeExit restore([this, saved = in_assignment_value_] { in_assignment_value_ = saved; });
  if (assignment_value) in_assignment_value_ = true;
  Word w;
  // Kept for the word's raw text and for the NAME= test of the tilde rule below.
  std::size_t start = pos_;
  int paren_depth = 0;
  int ternaries = 0;  // '?' seen in a ${x:offset} operand, each waiting for its ':'
  int extglob_depth = 0;  // inside an extended glob group: its parentheses, bars and blanks are the pattern's
  // Stays true until something is consumed; a backslash-newline and the '$' of $"..." leave it
  // true.
  bool at_start = true;
  while (!eof()) {
    char c = peek();
    // Inside an extended glob group, parentheses adjust the depth and bars and blanks other than
    // newline are pattern text. In `@(a|b c)` the depth goes to 1, then back to 0 at ')'. Any
    // other character falls through to the normal handling.
    if (extglob_depth > 0 && (c == '(' || c == ')' || c == '|' || (is_meta(c) && c != '\n'))) {
      if (c == '(') ++extglob_depth;
      if (c == ')') --extglob_depth;
      push_literal(w.parts, std::string_view(&s_[pos_], 1));
      ++pos_;
      continue;
    }
    if (mode == Mode::Regex) {
      // In a regex, `[` starts a bracket expression. A ']' right after '[' or '[^' is a member, so
      // for "[]x]" the scan skips that ']' and stops at the last one, giving the literal "[]x]".
      // Without a closing ']' before a newline or (outside parentheses) a blank, or with quotes or
      // expansions inside, the '[' is an ordinary character.
      if (c == '[' && peek(1) != '[' ) {
        // a bracket expression: everything up to the closing ']' belongs to the word
        std::size_t q = pos_ + 1;
        if (q < s_.size() && s_[q] == '^') ++q;
        if (q < s_.size() && s_[q] == ']') ++q;
        // outside parentheses a blank ends the word, even inside brackets
        while (q < s_.size() && s_[q] != ']' && s_[q] != '\n' && (paren_depth > 0 || (s_[q] != ' ' && s_[q] != '\t'))) ++q;
        // Quotes and expansions inside the brackets are read as anywhere in the word ("[a$x]").
        const bool plain = q < s_.size() && s_.substr(pos_, q - pos_).find_first_of("$`\\\"'") == std::string_view::npos;
        if (plain && s_[q] == ']') {
          push_literal(w.parts, s_.substr(pos_, q + 1 - pos_));
          pos_ = q + 1;
          at_start = false;
          continue;
        }
      }
      // The depth rises before word_stop sees the '('. A ')' at depth above 0 is consumed here,
      // while one at depth 0 reaches word_stop and ends the word.
      if (c == '(') ++paren_depth;
      if (c == ')' && paren_depth > 0) {
        --paren_depth;
        push_literal(w.parts, ")");
        ++pos_;
        at_start = false;
        continue;
      }
      // In a regex a bar is pattern text at any depth, so `a|b` stays one word.
      if (c == '|' && true) {
        push_literal(w.parts, "|");
        ++pos_;
        continue;
      }
    }
    // Process substitution is recognised inside unquoted words only; case patterns and operands
    // read `<(` as ordinary characters.
    if (mode == Mode::Unquoted && (c == '<' || c == '>') && peek(1) == '(') {
      parse_process_substitution(w.parts);
      at_start = false;
      continue;
    }
    // In a ${s:off:len} offset, each '?' raises the count so that its matching ':' stays in the
    // offset. For "${s:x?1:2:3}" the first ':' is kept (count back to 0), the second ends the
    // offset, and the length is "3".
    if (stop_colon && c == '?') ++ternaries;
    if (stop_colon && c == ':' && ternaries > 0) {
      // ${s: a ? b : c : len}: a colon that closes a ?: stays in the offset
      --ternaries;
      push_literal(w.parts, ":");
      ++pos_;
      continue;
    }
    if (word_stop(mode, c, paren_depth, stop_slash, stop_colon)) break;
    if (mode == Mode::Regex && c == '(') {
      push_literal(w.parts, "(");
      ++pos_;
      continue;
    }
    // In Heredoc and Arith text, quote characters are plain text; Arith alone still strips double
    // quotes (below).
    bool quotes_active = mode != Mode::Heredoc && mode != Mode::Arith;
    if (c == '\\') {
      // A backslash-newline is a line continuation and is removed in every mode.
      if (peek(1) == '\n') {
        pos_ += 2;
        continue;
      }
      // Here the backslash escapes only $ ` \; before any other character it stays a literal
      // backslash, and the next character is read on its own turn.
      if (mode == Mode::Heredoc || mode == Mode::Arith) {
        char n = peek(1);
        if (n == '$' || n == '`' || n == '\\') {
          push_literal(w.parts, std::string_view(&s_[pos_ + 1], 1), WordPart::Kind::Escaped);
          pos_ += 2;
        } else {
          push_literal(w.parts, "\\");
          ++pos_;
        }
        continue;
      }
      // A backslash as the last character of the text stays literal.
      if (pos_ + 1 >= s_.size()) {
        push_literal(w.parts, "\\");
        ++pos_;
        continue;
      }
      // For "${x:-\a}" this gives an Escaped "\" and then a Literal "a".
      if (mode == Mode::ParamArgDq && !std::strchr("$`\"\\}", s_[pos_ + 1])) {
        // inside double quotes a backslash before another character stays
        push_literal(w.parts, "\\", WordPart::Kind::Escaped);
        ++pos_;
        continue;
      }
      // Everywhere else the backslash quotes the next character, stored alone as an Escaped part.
      WordPart p;
      p.kind = WordPart::Kind::Escaped;
      p.text = std::string(1, s_[pos_ + 1]);
      w.parts.push_back(std::move(p));
      pos_ += 2;
      at_start = false;
      continue;
    }
    // Single quotes take everything up to the next quote verbatim, with no escapes. An
    // unterminated quote is reported at the opening quote. In ParamArgDq the quote is an ordinary
    // character.
    if (quotes_active && c == '\'' && mode != Mode::ParamArgDq) {
      std::size_t q = s_.find('\'', pos_ + 1);
      if (q == std::string::npos) fail("syntax error: unexpected end of file while looking for matching `''", pos_);
      WordPart p;
      p.kind = WordPart::Kind::SingleQuoted;
      p.text = std::string(s_.substr(pos_ + 1, q - pos_ - 1));
      w.parts.push_back(std::move(p));
      pos_ = q + 1;
      at_start = false;
      continue;
    }
    // $'...' is decoded now and stored as SingleQuoted, so later stages treat the result as quoted
    // text with no further expansion.
    if (quotes_active && c == '$' && peek(1) == '\'' && mode != Mode::ParamArgDq) {
      pos_ += 2;
      WordPart p;
      p.kind = WordPart::Kind::SingleQuoted;
      p.text = read_ansi_c();
      w.parts.push_back(std::move(p));
      at_start = false;
      continue;
    }
    if (mode == Mode::Arith && c == '$' && peek(1) == '\'') {
      // bash decodes $'...' when it reads the expression and hands it on single-quoted, which the
      // arithmetic then refuses as it refuses any single quotes
      pos_ += 2;
      push_literal(w.parts, "'" + read_ansi_c() + "'");
      at_start = false;
      continue;
    }
    // inside $(( )) and (( )) double quotes are removed (single quotes stay and are an error)
    if ((quotes_active || mode == Mode::Arith) && c == '"') {
      ++pos_;
      WordPart p;
      p.kind = WordPart::Kind::DoubleQuoted;
      // parse_dq_parts expects pos_ just past the opening quote.
      p.parts = parse_dq_parts();
      w.parts.push_back(std::move(p));
      at_start = false;
      continue;
    }
    // Only the '$' is dropped; the next turn reads the '"' as ordinary double quotes.
    if ((quotes_active || mode == Mode::Arith) && c == '$' && peek(1) == '"') {  // $"..." locale strings: plain double quotes
      ++pos_;
      continue;
    }
    if (c == '$') {
      // in_dq is true only in ParamArgDq, so a nested ${...} knows that it stands inside double
      // quotes.
      parse_dollar(w.parts, mode == Mode::ParamArgDq);
      at_start = false;
      continue;
    }
    if (c == '`') {
      parse_backtick(w.parts);
      at_start = false;
      continue;
    }
    // a word that starts NAME= (an argument, not an assignment) has its tilde expanded right
    // after that '=' and after a ':', as bash does outside POSIX mode
    auto after_name_eq = [&]() {
      if (mode != Mode::Unquoted || assignment_value) return false;
      std::size_t eq = s_.find('=', start);
      if (eq == std::string::npos || eq >= pos_) return false;
      return parse_detail::is_valid_name(std::string_view(s_).substr(start, eq - start)) &&
             (pos_ - 1 == eq || s_[pos_ - 1] == ':');
    };
    // For the argument `foo=a:~/b`, the '=' lies inside the word, "foo" is a valid name, and the
    // character before '~' is ':', so the tilde expands.
    const bool word_assign = c == '~' && !at_start && quotes_active && after_name_eq();
    // A tilde prefix is recognised at the start of a word, after NAME= or ':' in such an argument,
    // or after ':' or '=' in an assignment's value.
    if (c == '~' && quotes_active && mode != Mode::ParamArgDq &&
        (at_start || word_assign || (assignment_value && (s_[pos_ - 1] == ':' || s_[pos_ - 1] == '=')))) {
      std::size_t p = pos_ + 1;
      while (p < s_.size() && (is_name_char(s_[p]) || s_[p] == '-' || s_[p] == '.' || s_[p] == '+')) ++p;
      // The prefix (name characters plus - . +) must end at the end of the text, '/', a
      // metacharacter, ':' in assignment contexts, or '}' in an unquoted operand. `~foo/bar` gives
      // Tilde "foo" and then "/bar"; in `~a*` the '*' fails the test and the '~' stays literal.
      bool ends = p >= s_.size() || s_[p] == '/' || is_meta(s_[p]) || ((assignment_value || word_assign) && s_[p] == ':') ||
                  ((mode == Mode::ParamArg) && s_[p] == '}');
      if (ends) {
        WordPart t;
        t.kind = WordPart::Kind::Tilde;
        t.text = std::string(s_.substr(pos_ + 1, p - pos_ - 1));
        w.parts.push_back(std::move(t));
        pos_ = p;
        at_start = false;
        continue;
      }
    }
    if ((mode == Mode::Unquoted || mode == Mode::CasePat) && (c == '@' || c == '!' || c == '+' || c == '*' || c == '?') && peek(1) == '(') {
      // an extended glob group: its operators stay pattern text up to the matching ')', while
      // quotes and expansions inside it work as anywhere in the word
      push_literal(w.parts, s_.substr(pos_, 2));
      pos_ += 2;
      ++extglob_depth;
      at_start = false;
      continue;
    }
    push_literal(w.parts, std::string_view(&s_[pos_], 1));
    ++pos_;
    at_start = false;
  }
  w.raw = std::string(s_.substr(start, pos_ - start));
  // An empty word in these modes means the parser stands at a metacharacter where a word was
  // required. Operand and heredoc words may be empty.
  if (w.raw.empty() && (mode == Mode::Unquoted || mode == Mode::CasePat || mode == Mode::Regex)) fail_unexpected();
  // Only unquoted words are flagged, and only for a '{' in a top-level Literal part, so a '{'
  // inside quotes or after a backslash never makes a word a brace candidate.
  w.maybe_brace = (mode == Mode::Unquoted) && has_brace_candidate(w);
  return w;
}

bool Parser::has_brace_candidate(const Word& w) {
  for (auto& p : w.parts)
    if (p.kind == WordPart::Kind::Literal && p.text.find('{') != std::string::npos) return true;
  return false;
}

std::vector<WordPart> Parser::parse_dq_parts() {
  DepthGuard g(*this);
  std::vector<WordPart> parts;
  std::size_t start = pos_ - 1;
  for (;;) {
    if (eof()) fail("syntax error: unexpected end of file while looking for matching `\"'", start);
    char c = peek();
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      char n = peek(1);
      if (n == '\n') {
        pos_ += 2;
        continue;
      }
      if (n == '$' || n == '`' || n == '"' || n == '\\') {
        WordPart p;
        p.kind = WordPart::Kind::Escaped;
        p.text = std::string(1, n);
        parts.push_back(std::move(p));
        pos_ += 2;
        continue;
      }
      push_literal(parts, "\\");
      ++pos_;
      continue;
    }
    if (c == '$') {
      if (peek(1) == '"' ) {  // "$" followed by closing quote
        push_literal(parts, "$");
        ++pos_;
        continue;
      }
      parse_dollar(parts, true);
      continue;
    }
    if (c == '`') {
      parse_backtick(parts, true);
      continue;
    }
    push_literal(parts, std::string_view(&s_[pos_], 1));
    ++pos_;
  }
  return parts;
}

// Called with pos_ past "$'", so pos_ - 2 is the '$' that an error points at. decode_escape
// advances pos_ past each escape and appends its value; a backslash at the very end is kept as is.
std::string Parser::read_ansi_c() {
  std::string out;
  std::size_t start = pos_ - 2;
  for (;;) {
    if (eof()) fail("syntax error: unexpected end of file while looking for matching `''", start);
    char c = s_[pos_++];
    if (c == '\'') break;
    if (c != '\\' || eof()) {
      out += c;
      continue;
    }
    (void)decode_escape(s_, pos_, kDollarQuoteEscapes, out);  // never Stop in this dialect
  }
  // The text ends at a NUL it decodes (\0, \x00): bash keeps words as C strings ($'\0' is "").
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

void Parser::parse_backtick(std::vector<WordPart>& parts, bool in_dq) {
  std::size_t start = pos_;
  ++pos_;
  std::string inner;
  for (;;) {
    if (eof()) fail("syntax error: unexpected EOF while looking for matching ``'", start);
    char c = s_[pos_++];
    if (c == '`') break;
    // inside double quotes \" stands for " as well
    if (c == '\\' && !eof() && (peek() == '`' || peek() == '\\' || peek() == '$' || (in_dq && peek() == '"'))) {
      inner += s_[pos_++];
      continue;
    }
    inner += c;
  }
  WordPart p;
  p.kind = WordPart::Kind::CommandSub;
  // The opening backtick's position gives the inner parse its first line number.
  p.command = sub_parse(inner, start);
  parts.push_back(std::move(p));
}

// Runs a separate Parser over extracted text. first_line is set to the line of `at` so that errors
// inside carry script line numbers. The current depth and deadline carry over, so the limits cover
// the whole nesting.
CommandPtr Parser::sub_parse(const std::string& text, std::size_t at) {
  ParseOptions o = opts_;
  o.first_line = line_at(at);
  Parser sub(text, o);
  sub.depth_ = depth_;
  sub.deadline_ = deadline_;
  return sub.parse_program();
}

// Unlike backticks, the list is parsed in place by this parser, so positions and line numbers stay
// those of the script. After the list only blanks and newlines may come before the ')'. The
// direction character is kept in the part's text.
void Parser::parse_process_substitution(std::vector<WordPart>& parts) {
  std::size_t start = pos_;
  char dir = peek();
  pos_ += 2;
  DepthGuard g(*this);
  auto list = parse_list({});
  skip_space_newlines();
  if (peek() != ')') {
    if (eof()) fail("syntax error: unexpected end of file while looking for matching `)'", start);
    fail_unexpected();
  }
  ++pos_;
  ++procsubsts_;
  WordPart w;
  w.kind = WordPart::Kind::ProcSubst;
  w.text = std::string(1, dir);
  w.command = list;
  parts.push_back(std::move(w));
}

void Parser::parse_dollar(std::vector<WordPart>& parts, bool in_dq) {
  std::size_t start = pos_;
  char n = peek(1);
  if (n == '(' && peek(2) == '(') {
    // arithmetic, unless it is a command substitution starting with a subshell
    const bool arith = closes_as_arithmetic(pos_ + 3);
    if (arith) {
      pos_ += 3;
      std::string text = read_arith_until_close();
      WordPart w;
      w.kind = WordPart::Kind::ArithSub;
      // The raw text is kept, and it is also parsed as Arith text so that its $ and ` expansions
      // become parts.
      w.text = text;
      ParseOptions o = opts_;
      Parser sub(text, o);
      sub.depth_ = depth_;
      Word inner = sub.parse_whole_text(Mode::Arith);
      w.parts = std::move(inner.parts);
      parts.push_back(std::move(w));
      return;
    }
  }
  // $( ... ) is parsed in place, like process substitution.
  if (n == '(') {
    pos_ += 2;
    DepthGuard g(*this);
    auto list = parse_list({});
    skip_space_newlines();
    if (peek() != ')') {
      if (eof()) fail("syntax error: unexpected end of file while looking for matching `)'", start);
      fail_unexpected();
    }
    ++pos_;
    WordPart w;
    w.kind = WordPart::Kind::CommandSub;
    w.command = list;
    parts.push_back(std::move(w));
    return;
  }
  // Brackets are counted, so "$[a[1]+2]" yields the text "a[1]+2". Without a closing ']', no later
  // case matches and the '$' is kept literal.
  if (n == '[') {  // old arithmetic $[ ... ]
    std::size_t e = pos_ + 2;
    for (int depth = 1; e < s_.size(); ++e) {
      if (s_[e] == '[') ++depth;
      if (s_[e] == ']' && --depth == 0) break;
    }
    if (e < s_.size()) {
      WordPart w;
      w.kind = WordPart::Kind::ArithSub;
      w.text = std::string(s_.substr(pos_ + 2, e - pos_ - 2));
      Parser sub(w.text, opts_);
      w.parts = sub.parse_whole_text(Mode::Arith).parts;
      pos_ = e + 1;
      parts.push_back(std::move(w));
      return;
    }
  }
  if (n == '{') {
    pos_ += 2;
    parts.push_back(parse_braced_param(in_dq, start));
    return;
  }
  // The name is the longest run of name characters: "$ab-c" gives Param "ab" and then the literal
  // "-c".
  if (is_name_start(n)) {
    std::size_t p = pos_ + 1;
    while (p < s_.size() && is_name_char(s_[p])) ++p;
    WordPart w;
    w.kind = WordPart::Kind::Param;
    w.name = std::string(s_.substr(pos_ + 1, p - pos_ - 1));
    pos_ = p;
    parts.push_back(std::move(w));
    return;
  }
  // A special or positional parameter is one character, so "$10" is Param "1" followed by the
  // literal "0", unlike ${10}.
  if (is_digit(n) || n == '#' || n == '?' || n == '$' || n == '!' || n == '@' || n == '*' || n == '-' ||
      n == '0') {
    WordPart w;
    w.kind = WordPart::Kind::Param;
    w.name = std::string(1, n);
    pos_ += 2;
    parts.push_back(std::move(w));
    return;
  }
  // Any other '$', such as "$%" or a trailing '$', is literal.
  push_literal(parts, "$");
  ++pos_;
}

// Called with pos_ past "${" and `start` at the '$'. For a bad substitution, the lambda skips to
// the matching '}' while counting nested braces and returns a Transform part whose name holds the
// whole ${...} text, so the error is raised at run time. An end of file before the '}' is a syntax
// error instead.
WordPart Parser::parse_braced_param(bool in_dq, std::size_t start) {
  DepthGuard g(*this);
  WordPart w;
  w.kind = WordPart::Kind::Param;
  auto bad = [&]() -> WordPart {
    // bad substitution: skip to the closing brace, report at run time like bash
    int depth = 1;
    std::size_t p = pos_;
    while (p < s_.size() && depth > 0) {
      if (s_[p] == '{') ++depth;
      else if (s_[p] == '}') --depth;
      if (depth > 0) ++p;
    }
    if (p >= s_.size()) fail("syntax error: unexpected end of file while looking for matching `}'", start);
    WordPart b;
    b.kind = WordPart::Kind::Param;
    b.op = WordPart::Op::Transform;
    b.text = "\x02" "bad";
    b.name = std::string(s_.substr(start, p + 1 - start));
    pos_ = p + 1;
    return b;
  };
  // Decides whether '#' is the length operator. `${#x}` is the length of x and `${##}` the length
  // of $#. `${#}` and `${#:-x}` skip this block and read '#' as the parameter $#.
  if (peek() == '#' && peek(1) != '}' &&
      !((peek(1) == '#' || peek(1) == '%' || peek(1) == ':' || peek(1) == '-' || peek(1) == '=' || peek(1) == '+' || peek(1) == '?') && peek(2) != '}' && !(peek(1) == '-' || peek(1)=='#'))) {
    // ${#name}
    std::size_t save = pos_;
    ++pos_;
    if (read_param_name(w)) {
      if (peek() == '}') {
        ++pos_;
        w.op = WordPart::Op::Length;
        return w;
      }
    }
    pos_ = save;
    w = WordPart{};
    w.kind = WordPart::Kind::Param;
    // After a failed length form, only "##..." goes on (as `${##x}`, $# with prefix x removed);
    // anything else, such as `${#x-y}`, is a bad substitution.
    if (peek(1) == '}' || peek(1) == '#' ) {
    } else {
      return bad();
    }
  }
  if (peek() == '#' && (peek(1) == '#' || peek(1) == '-') && peek(2) == '}') {
    // ${##} ${#-}
    pos_ += 1;
    w.op = WordPart::Op::Length;
    w.name = std::string(1, peek());
    pos_ += 2;
    return w;
  }
  bool indirect = false;
  // `${!}` is the parameter $! and is read as a name below.
  if (peek() == '!' && peek(1) != '}') {
    indirect = true;
    ++pos_;
  }
  if (!read_param_name(w)) return bad();
  if (indirect) {
    // `${!pre*}` and `${!pre@}` list variable names with that prefix; index_at records '@'.
    if ((peek() == '*' || peek() == '@') && peek(1) == '}' && w.index == nullptr) {
      w.op = WordPart::Op::Prefixes;
      w.index_at = peek() == '@';
      pos_ += 2;
      return w;
    }
    // `${!arr[@]}` and `${!arr[*]}` list the array's keys.
    if (w.index_at || w.index_star) {
      if (peek() == '}') {
        ++pos_;
        w.op = WordPart::Op::Keys;
        return w;
      }
    }
    // With an operator after the name, e.g. `${!x:-d}`, the part carries both the indirect flag
    // and that operator.
    w.indirect = true;
  }
  if (peek() == '}') {
    ++pos_;
    if (indirect) w.op = WordPart::Op::Indirect;
    return w;
  }
  Mode am = in_dq ? Mode::ParamArgDq : Mode::ParamArg;
  char c = peek();
  // Inside double quotes the operand of - = ? + keeps single quotes literal, while pattern
  // operands (# % / ^ ,) honour quoting as they do outside.
  bool pattern_op = c == '#' || c == '%' || c == '/' || c == '^' || c == ',' || c == '~';
  if (pattern_op) am = Mode::ParamArg;
  auto read_arg = [&](bool slash = false, bool colon = false) {
    auto word = std::make_shared<Word>(parse_word_param(am, slash, colon));
    return word;
  };
  // A ':' before - = ? + makes the test treat an empty value like an unset one; any other ':'
  // starts a substring.
  if (c == ':' && (peek(1) == '-' || peek(1) == '=' || peek(1) == '?' || peek(1) == '+')) {
    w.colon = true;
    ++pos_;
    c = peek();
  }
  switch (c) {
    case '-': w.op = WordPart::Op::Default; ++pos_; w.arg = read_arg(); break;
    case '=': w.op = WordPart::Op::Assign; ++pos_; w.arg = read_arg(); break;
    case '?': w.op = WordPart::Op::Error; ++pos_; w.arg = read_arg(); break;
    case '+': w.op = WordPart::Op::Alternative; ++pos_; w.arg = read_arg(); break;
    case '#':
      ++pos_;
      if (peek() == '#') { ++pos_; w.op = WordPart::Op::RemoveLargePrefix; }
      else w.op = WordPart::Op::RemoveSmallPrefix;
      w.arg = read_arg();
      break;
    case '%':
      ++pos_;
      if (peek() == '%') { ++pos_; w.op = WordPart::Op::RemoveLargeSuffix; }
      else w.op = WordPart::Op::RemoveSmallSuffix;
      w.arg = read_arg();
      break;
    case '/':
      ++pos_;
      if (peek() == '/') { ++pos_; w.op = WordPart::Op::ReplaceAll; }
      else if (peek() == '#') { ++pos_; w.op = WordPart::Op::ReplacePrefix; }
      else if (peek() == '%') { ++pos_; w.op = WordPart::Op::ReplaceSuffix; }
      else w.op = WordPart::Op::Replace;
      // For "${x////c}" the pattern is read as empty and prefixed with "/", and the replacement is
      // "c".
      if (w.op == WordPart::Op::ReplaceAll && peek() == '/') {
        // ${x///} and ${x////c}: a slash right after // starts the pattern
        ++pos_;
        w.arg = read_arg(true);
        w.arg->parts.insert(w.arg->parts.begin(), WordPart{WordPart::Kind::Literal, "/"});
        w.arg->raw = "/" + w.arg->raw;
      } else {
        w.arg = read_arg(true);
      }
      // The replacement is read without stopping at '/', so any further slashes belong to it.
      if (peek() == '/') {
        ++pos_;
        w.has_arg2 = true;
        w.arg2 = read_arg();
      }
      break;
    case ':':
      ++pos_;
      w.op = WordPart::Op::Substring;
      if (peek() == '}') return bad();  // ${x:} has no offset
      // The offset stops at a ':' that closes no '?', and the length after it is read to the '}'.
      w.arg = read_arg(false, true);
      if (peek() == ':') {
        ++pos_;
        w.has_arg2 = true;
        w.arg2 = read_arg();
      }
      break;
    case '^':
      ++pos_;
      if (peek() == '^') { ++pos_; w.op = WordPart::Op::UpperAll; } else w.op = WordPart::Op::UpperFirst;
      w.arg = read_arg();
      break;
    case ',':
      ++pos_;
      if (peek() == ',') { ++pos_; w.op = WordPart::Op::LowerAll; } else w.op = WordPart::Op::LowerFirst;
      w.arg = read_arg();
      break;
    case '~':
      ++pos_;
      if (peek() == '~') { ++pos_; w.op = WordPart::Op::ToggleAll; } else w.op = WordPart::Op::ToggleFirst;
      w.arg = read_arg();
      break;
    case '@':
      ++pos_;
      w.op = WordPart::Op::Transform;
      if (eof()) fail("syntax error: unexpected end of file", start);
      // The transform takes exactly one operator letter from this set.
      if (!std::strchr("QEPAKakuUL", peek()) || peek() == '\0') return bad();  // ${x@Z}, ${x@}
      w.text = std::string(1, s_[pos_++]);
      break;
    default:
      return bad();
  }
  // Every operator must be followed directly by '}'; for example `${x@Qz}` is a bad substitution.
  if (peek() != '}') {
    if (eof()) fail("syntax error: unexpected end of file while looking for matching `}'", start);
    return bad();
  }
  ++pos_;
  return w;
}

// An empty operand, as in `${x:-}`, returns a Word with no parts and empty raw text. An end of
// file here is an error at the operand's start. in_assignment_value_ is passed on so that a tilde
// after ':' expands in operands inside an assignment's value.
Word Parser::parse_word_param(Mode mode, bool slash, bool colon) {
  // operand of ${...}: may be empty
  Word w;
  std::size_t start = pos_;
  if (eof()) fail("syntax error: unexpected end of file while looking for matching `}'", start);
  if (word_stop(mode, peek(), 0, slash, colon)) {
    w.raw = "";
    return w;
  }
  // nested braces inside operand: parse_word stops at the first '}', which is right for ${..};
  // in an assignment's value, a tilde after ':' expands in the operand too
  Word inner = parse_word(mode, 0, in_assignment_value_, slash, colon);
  return inner;
}

// Returns false, with pos_ unchanged, when no name starts here.
bool Parser::read_param_name(WordPart& w) {
  char c = peek();
  if (is_name_start(c)) {
    std::size_t p = pos_;
    while (p < s_.size() && is_name_char(s_[p])) ++p;
    w.name = std::string(s_.substr(pos_, p - pos_));
    pos_ = p;
    // Brackets in the subscript are counted. "@" and "*" are only flagged; any other subscript is
    // parsed as operand text by its own parser and keeps its source text as raw, so "a[i+1]" gives
    // an index word with raw "i+1".
    if (peek() == '[') {
      std::size_t q = pos_ + 1;
      int depth = 1;
      while (q < s_.size() && depth > 0) {
        if (s_[q] == '[') ++depth;
        else if (s_[q] == ']') --depth;
        if (depth > 0) ++q;
      }
      if (q >= s_.size()) fail("syntax error: unexpected end of file", pos_);
      std::string idx(s_.substr(pos_ + 1, q - pos_ - 1));
      if (idx == "@") w.index_at = true;
      else if (idx == "*") w.index_star = true;
      else {
        Parser sub(idx, opts_);
        sub.depth_ = depth_;
        w.index = std::make_shared<Word>(sub.parse_whole_text(Mode::ParamArg));
        w.index->raw = idx;
      }
      pos_ = q + 1;
    }
    return true;
  }
  // Every digit belongs to the name, so ${10} is positional parameter 10.
  if (is_digit(c)) {
    std::size_t p = pos_;
    while (p < s_.size() && is_digit(s_[p])) ++p;
    w.name = std::string(s_.substr(pos_, p - pos_));
    pos_ = p;
    return true;
  }
  if (c == '#' || c == '?' || c == '$' || c == '!' || c == '@' || c == '*' || c == '-') {
    w.name = std::string(1, c);
    ++pos_;
    return true;
  }
  return false;
}

}  // namespace kivo::shell::parse_detail
