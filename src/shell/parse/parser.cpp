/*
 * A recursive-descent parser that turns shell source into the ast Command tree. parse_program
 * reads a list, which splits into and-or chains, pipelines and commands; each compound form has
 * its own method, and simple commands gather assignments, words and redirections. Every method
 * shares the cursor pos_ into s_, and errors leave by throwing ParseFailure, which the entry
 * points at the end turn into a Result or a ScriptPrefix. Here-documents are only recorded when
 * their operator is read, and their bodies are taken when the next newline goes through
 * consume_newline. Embedded text (heredoc bodies, arithmetic, subscripts) is parsed by a
 * sub-Parser that inherits depth_.
 */
#include "shell/parse/parser.hpp"

#include "shell/parse/parser_impl.hpp"
#include "shell/scope_exit.hpp"

namespace kivo::shell {
namespace parse_detail {

CommandPtr Parser::parse_program() {
  // parse_list stops without consuming a stray ')' or ";;". Anything left after the list is
  // therefore reported here as the unexpected token.
  auto list = parse_list({}, true);
  skip_space_newlines();
  if (!eof()) fail_unexpected();
  // When input ends right after a here-document operator, with no newline, the body is read at end
  // of input and comes out empty.
  finish_heredocs_at_eof();
  return list;
}

Word Parser::parse_whole_text(Mode mode) {
  Word w = parse_word(mode, 0);
  if (!eof()) fail("unexpected character");
  return w;
}

// Line and column are counted from the start of the source up to at, with both 1-based and the
// column reset after each newline. For example, "a\nbc" with at=3 gives line first_line+1, column
// 2.
[[noreturn]] void Parser::fail(std::string msg, std::size_t at) {
  if (at == std::string::npos) at = pos_;
  std::uint32_t line = opts_.first_line, col = 1;
  for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  throw ParseFailure{Error::parse(std::move(msg), line, col)};
}

[[noreturn]] void Parser::fail_unexpected() {
  if (eof()) fail("syntax error: unexpected end of file");
  std::string tok = current_token_text();
  fail("syntax error near unexpected token `" + tok + "'");
}

std::string Parser::current_token_text() {
  // Longer operators come before their prefixes, so ";;&" is reported rather than ";;" or ";".
  static const char* ops[] = {";;&", ";;", ";&", "&&", "||", "|&", ">>", "<<", "&>", ">&", "<&", ";", "&", "|", "(", ")", "<", ">"};
  for (auto* o : ops)
    if (starts(o)) return o;
  if (peek() == '\n') return "newline";
  // Otherwise the token is the run of non-meta characters, and at least one character even when
  // the current one is meta.
  std::size_t e = pos_;
  while (e < s_.size() && !is_meta(s_[e])) ++e;
  return std::string(s_.substr(pos_, std::max<std::size_t>(e - pos_, 1)));
}

std::uint32_t Parser::line_at(std::size_t at) const {
  std::uint32_t line = opts_.first_line;
  for (std::size_t i = line_scan_pos_; i < at && i < s_.size(); ++i)
    if (s_[i] == '\n') ++line;
  return line;
}

// line_scan_pos_ only moves forward, so repeated calls scan only the text that is new since the
// last call. line_scan_line_ holds the newlines seen before line_scan_pos_.
std::uint32_t Parser::current_line() {
  // incremental line counting
  for (; line_scan_pos_ < pos_ && line_scan_pos_ < s_.size(); ++line_scan_pos_)
    if (s_[line_scan_pos_] == '\n') ++line_scan_line_;
  return line_scan_line_ + opts_.first_line;
}

// Carriage returns count as blanks, a backslash-newline is a line continuation, and '#' skips up
// to the newline but not past it, so the newline still separates commands.
void Parser::skip_blanks() {
  for (;;) {
    char c = peek();
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\\' && peek(1) == '\n') {
      pos_ += 2;
    } else if (c == '#') {
      while (!eof() && peek() != '\n') ++pos_;
    } else {
      break;
    }
  }
}

void Parser::consume_newline() {
  // pos_ at '\n'
  ++pos_;
  // Pending here-document bodies begin on the line after this newline, so they must be read right
  // here, before any further tokens.
  read_pending_heredocs();
}

void Parser::skip_space_newlines() {
  for (;;) {
    skip_blanks();
    if (peek() == '\n') {
      consume_newline();
    } else {
      break;
    }
  }
}

// Each slot pairs a pointer to a command's redirect vector with an index, so later push_backs that
// grow the vector leave the slot valid. Bodies are filled in the order their operators appeared,
// each running from the cursor up to the line equal to its delimiter, or to end of input.
void Parser::read_pending_heredocs() {
  if (pending_slots_.empty()) return;
  auto slots = std::move(pending_slots_);
  pending_slots_.clear();
  auto delims = std::move(pending_delims_);
  pending_delims_.clear();
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Redirect& r = (*slots[k].first)[slots[k].second];
    const std::string& delim = delims[k];
    std::string body;
    for (;;) {
      if (eof()) break;
      std::size_t e = s_.find('\n', pos_);
      std::string_view line = s_.substr(pos_, e == std::string::npos ? std::string::npos : e - pos_);
      pos_ = e == std::string::npos ? s_.size() : e + 1;
      std::string_view cmp = line;
      // For "<<-", leading tabs are removed both for the delimiter comparison and from the stored
      // body line.
      if (r.strip_tabs)
        while (!cmp.empty() && cmp[0] == '\t') cmp.remove_prefix(1);
      if (cmp == delim) break;
      body.append(cmp);
      body += '\n';
    }
    r.heredoc_text = std::move(body);
    // A quoted delimiter keeps the body as plain text. Otherwise the body is parsed for expansions
    // in Heredoc mode.
    if (!r.heredoc_quoted) {
      Parser sub(r.heredoc_text, opts_);
      sub.depth_ = depth_;
      r.heredoc_word = std::make_shared<Word>(sub.parse_whole_text(Mode::Heredoc));
    }
  }
}

void Parser::finish_heredocs_at_eof() {
  if (!pending_slots_.empty()) read_pending_heredocs();
}

// A reserved word counts only when the character after it ends it, so "iffy" is not "if". "{", "}"
// and "!" use their own ending set of blanks, newline and ; & | < > ( ), and every other word uses
// is_meta.
bool Parser::at_reserved(const char* w) {
  std::size_t n = std::strlen(w);
  if (!starts(w)) return false;
  char c = peek(n);
  if (std::strcmp(w, "{") == 0 || std::strcmp(w, "}") == 0 || std::strcmp(w, "!") == 0)
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
           c == '<' || c == '>' || c == ')' || c == '(';
  return c == '\0' || is_meta(c);
}

bool Parser::at_any_terminator(const std::vector<const char*>& terms) {
  for (auto* t : terms)
    if (at_reserved(t)) return true;
  return false;
}

// Stops without consuming at ')', ";;", ";&" or one of the caller's terminator words, leaving the
// closing token to the caller. top_list is set before any parsing so parse_script_prefix can see
// the children already finished when a later command throws.
CommandPtr Parser::parse_list(const std::vector<const char*>& terms, bool top) {
  DepthGuard g(*this);
  auto list = std::make_shared<Command>();
  list->kind = Command::Kind::List;
  list->line = current_line();
  if (top) top_list = list;
  for (;;) {
    skip_space_newlines();
    if (eof()) break;
    char c = peek();
    if (c == ')' || starts(";;") || starts(";&")) break;
    if (at_any_terminator(terms)) break;
    // A separator with no command before it, as in "; ls", is an error.
    if (c == ';' || c == '&' || c == '|') fail_unexpected();
    auto cmd = parse_and_or();
    skip_blanks();
    // A single '&', but not "&&" or "&>", puts the command in a Background node.
    if (peek() == '&' && peek(1) != '&' && peek(1) != '>') {
      ++pos_;
      auto bg = std::make_shared<Command>();
      bg->kind = Command::Kind::Background;
      bg->body = cmd;
      bg->line = cmd->line;
      cmd = bg;
    } else if (peek() == ';' && peek(1) != ';' && peek(1) != '&') {
      ++pos_;
    } else if (peek() == '\n') {
      consume_newline();
      // ends_line marks the commands that complete a line; parse_script_prefix keeps only those.
      cmd->ends_line = true;
    } else if (!eof() && peek() != ')' && !starts(";;") && !starts(";&") && !at_any_terminator(terms)) {
      if (!(top && eof())) fail_unexpected();
    }
    if (eof()) cmd->ends_line = true;
    list->children.push_back(cmd);
  }
  return list;
}

// ops holds 1 for "&&" and 2 for "||", one per operator, so children always has one more entry
// than ops. A newline may follow an operator.
CommandPtr Parser::parse_and_or() {
  auto first = parse_pipeline();
  skip_blanks();
  if (!starts("&&") && !starts("||")) return first;
  auto node = std::make_shared<Command>();
  node->kind = Command::Kind::AndOr;
  node->line = first->line;
  node->children.push_back(first);
  while (starts("&&") || starts("||")) {
    node->ops.push_back(starts("&&") ? 1 : 2);
    pos_ += 2;
    skip_space_newlines();
    node->children.push_back(parse_pipeline());
    skip_blanks();
  }
  return node;
}

CommandPtr Parser::parse_pipeline() {
  DepthGuard g(*this);
  skip_blanks();
  bool negate = false, timed = false;
  for (;;) {
    // Each "!" toggles negation, so "! ! cmd" is not negated.
    if (at_reserved("!")) {
      negate = !negate;
      ++pos_;
      skip_blanks();
    } else if (at_reserved("time")) {
      timed = true;
      pos_ += 4;
      skip_blanks();
      // "-p" counts as time's option only when a space follows it.
      if (starts("-p ")) pos_ += 3;
      skip_blanks();
    } else {
      break;
    }
  }
  if (eof() || peek() == '\n' || peek() == ';') {
    // "!" or "time" followed by nothing gives a Pipeline around an empty simple command.
    if (negate || timed) {  // `!` or `time` alone: an empty command
      auto empty = std::make_shared<Command>();
      empty->kind = Command::Kind::Simple;
      empty->line = current_line();
      auto p = std::make_shared<Command>();
      p->kind = Command::Kind::Pipeline;
      p->negate = negate;
      p->children.push_back(empty);
      return p;
    }
    fail_unexpected();
  }
  auto first = parse_command();
  skip_blanks();
  // Without a prefix or a '|' (not "||"), the command is returned as it is, with no Pipeline node.
  if (!negate && !timed && !(peek() == '|' && peek(1) != '|')) return first;
  auto node = std::make_shared<Command>();
  node->kind = Command::Kind::Pipeline;
  node->negate = negate;
  node->time = timed;
  node->line = first->line;
  node->children.push_back(first);
  while (peek() == '|' && peek(1) != '|') {
    bool amp = peek(1) == '&';
    pos_ += amp ? 2 : 1;
    // pipe_stderr holds one flag per pipe, true for "|&".
    node->pipe_stderr.push_back(amp);
    skip_space_newlines();
    node->children.push_back(parse_command());
    skip_blanks();
  }
  return node;
}

// The order of checks matters: "((" is tested before "(", because an arithmetic command shares
// that opening.
CommandPtr Parser::parse_command() {
  DepthGuard g(*this);
  skip_blanks();
  std::uint32_t line = current_line();
  CommandPtr cmd;
  if (at_reserved("if")) {
    cmd = parse_if();
  } else if (at_reserved("while") || at_reserved("until")) {
    cmd = parse_while();
  } else if (at_reserved("for")) {
    cmd = parse_for();
  } else if (at_reserved("case")) {
    cmd = parse_case();
  } else if (at_reserved("function")) {
    cmd = parse_function_keyword();
  } else if (at_reserved("{")) {
    ++pos_;
    cmd = std::make_shared<Command>();
    cmd->kind = Command::Kind::Group;
    // A group must hold at least one command, so "{ }" is an error.
    cmd->body = nonempty(parse_list({"}"}));
    expect_reserved("}");
  } else if (starts("((")) {
    cmd = parse_arith_command();
  } else if (peek() == '(') {
    ++pos_;
    cmd = std::make_shared<Command>();
    cmd->kind = Command::Kind::Subshell;
    cmd->body = parse_list({});
    skip_space_newlines();
    if (peek() != ')' || cmd->body->children.empty()) fail_unexpected();  // `( )` is an error too
    ++pos_;
  } else if (at_reserved("[[")) {
    pos_ += 2;
    cmd = std::make_shared<Command>();
    cmd->kind = Command::Kind::Cond;
    cmd->cond_expr = parse_cond_or();
    skip_cond_space();
    if (!at_reserved("]]")) fail_unexpected();
    pos_ += 2;
  } else if (at_any_terminator({"then", "elif", "else", "fi", "do", "done", "esac", "}", "in"})) {
    fail_unexpected();
  } else {
    // Simple commands and NAME () functions return without the trailing-redirect pass:
    // parse_simple reads redirections itself, and a function's body command already took its own.
    if (auto f = try_parse_function_paren()) return f;
    cmd = parse_simple();
    cmd->line = line;
    return cmd;
  }
  cmd->line = line;
  parse_trailing_redirects(*cmd);
  return cmd;
}

CommandPtr Parser::nonempty(CommandPtr list) {
  if (list->children.empty()) fail_unexpected();
  return list;
}

void Parser::expect_reserved(const char* w) {
  skip_space_newlines();
  if (!at_reserved(w)) fail_unexpected();
  pos_ += std::strlen(w);
}

void Parser::parse_trailing_redirects(Command& cmd) {
  // procsubsts_ is a shared counter. If it changed while reading these redirections, one of them
  // held a process substitution.
  const auto before = procsubsts_;
  for (;;) {
    skip_blanks();
    if (!try_parse_redirect(cmd)) break;
  }
  if (procsubsts_ != before) cmd.has_procsubst = true;
}

CommandPtr Parser::parse_if() {
  pos_ += 2;
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::If;
  // conds and bodies grow together, one pair for the if and one for each elif.
  cmd->conds.push_back(nonempty(parse_list({"then"})));
  expect_reserved("then");
  cmd->bodies.push_back(nonempty(parse_list({"elif", "else", "fi"})));
  for (;;) {
    skip_space_newlines();
    if (at_reserved("elif")) {
      pos_ += 4;
      cmd->conds.push_back(nonempty(parse_list({"then"})));
      expect_reserved("then");
      cmd->bodies.push_back(nonempty(parse_list({"elif", "else", "fi"})));
    } else if (at_reserved("else")) {
      pos_ += 4;
      cmd->else_body = nonempty(parse_list({"fi"}));
      expect_reserved("fi");
      break;
    } else {
      expect_reserved("fi");
      break;
    }
  }
  return cmd;
}

CommandPtr Parser::parse_while() {
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::While;
  cmd->until = at_reserved("until");
  // "while" and "until" are both five letters long.
  pos_ += cmd->until ? 5 : 5;
  cmd->conds.push_back(nonempty(parse_list({"do"})));
  cmd->body = parse_do_group();
  return cmd;
}

CommandPtr Parser::parse_do_group() {
  skip_space_newlines();
  // A brace group may stand in place of do ... done, with the same rule that the body must not be
  // empty.
  if (at_reserved("{")) {  // bash accepts `for x in ...; { ...; }`
    ++pos_;
    auto body = nonempty(parse_list({"}"}));
    expect_reserved("}");
    return body;
  }
  expect_reserved("do");
  auto body = nonempty(parse_list({"done"}));
  expect_reserved("done");
  return body;
}

CommandPtr Parser::parse_for() {
  pos_ += 3;
  skip_blanks();
  auto cmd = std::make_shared<Command>();
  if (starts("((")) {
    cmd->kind = Command::Kind::ArithFor;
    pos_ += 2;
    std::string text = read_arith_until_close();
    // split on top-level ';'
    std::vector<std::string> parts;
    int depth = 0;
    std::string cur;
    for (char c : text) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ';' && depth == 0) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
    // Any count other than three parts is an error.
    if (parts.size() != 3) fail("syntax error: arithmetic expression required");
    cmd->init = parts[0];
    cmd->cond = parts[1];
    cmd->step = parts[2];
    // Each part is kept both as text (init, cond, step) and as a parsed arithmetic part.
    for (auto& t : parts) cmd->arith_parts.push_back(arith_part(t));
    skip_blanks();
    if (peek() == ';') ++pos_;
    cmd->body = parse_do_group();
    return cmd;
  }
  cmd->kind = Command::Kind::For;
  std::size_t at = pos_;
  while (!eof() && is_name_char(peek())) ++pos_;
  cmd->var = std::string(s_.substr(at, pos_ - at));
  if (!is_valid_name(cmd->var)) fail("`" + cmd->var + "': not a valid identifier", at);
  skip_space_newlines();
  // Without "in", for_words stays empty and for_has_in stays false.
  if (at_reserved("in")) {
    pos_ += 2;
    cmd->for_has_in = true;
    for (;;) {
      skip_blanks();
      if (eof() || peek() == ';' || peek() == '\n') break;
      if (is_meta(peek())) fail_unexpected();
      cmd->for_words.push_back(parse_word(Mode::Unquoted, 0));
    }
    if (peek() == ';' || peek() == '\n') {
      if (peek() == ';') ++pos_; else consume_newline();
    }
  } else if (peek() == ';') {
    ++pos_;
  }
  cmd->body = parse_do_group();
  return cmd;
}

CommandPtr Parser::parse_case() {
  pos_ += 4;
  skip_blanks();
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::Case;
  cmd->case_word = parse_word(Mode::Unquoted, 0);
  skip_space_newlines();
  if (!at_reserved("in")) fail_unexpected();
  pos_ += 2;
  for (;;) {
    skip_space_newlines();
    if (at_reserved("esac")) {
      pos_ += 4;
      break;
    }
    if (eof()) fail_unexpected();
    CaseItem item;
    // The '(' before the patterns is optional. Patterns are separated by '|' and closed by ')'.
    if (peek() == '(') ++pos_;
    for (;;) {
      skip_blanks();
      if (peek() == ')' || peek() == '|' || eof() || peek() == '\n') fail_unexpected();
      item.patterns.push_back(parse_word(Mode::CasePat, 0));
      skip_blanks();
      if (peek() == '|') {
        ++pos_;
        continue;
      }
      if (peek() != ')') fail_unexpected();
      ++pos_;
      break;
    }
    // parse_list stops at ";;" and ";&" by itself, so the item's body ends at its terminator.
    item.body = parse_list({"esac"});
    skip_space_newlines();
    // ";;&" is tested before ";;", which is its prefix. An item with no terminator must be
    // followed by "esac".
    if (starts(";;&")) {
      item.end = CaseItem::End::Continue;
      pos_ += 3;
    } else if (starts(";;")) {
      pos_ += 2;
    } else if (starts(";&")) {
      item.end = CaseItem::End::FallThrough;
      pos_ += 2;
    } else if (!at_reserved("esac")) {
      fail_unexpected();
    }
    cmd->items.push_back(std::move(item));
  }
  return cmd;
}

CommandPtr Parser::parse_function_body(std::string name) {
  skip_space_newlines();
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::Function;
  cmd->name = std::move(name);
  cmd->line = current_line();
  // The body of a function must be a compound command; a simple command here is a syntax error.
  if (!(at_reserved("{") || peek() == '(' || at_reserved("if") || at_reserved("while") ||
        at_reserved("until") || at_reserved("for") || at_reserved("case") || at_reserved("[[") ||
        starts("((")))
    fail_unexpected();
  cmd->body = parse_command();
  return cmd;
}

CommandPtr Parser::parse_function_keyword() {
  // Skips the eight letters of "function". The name runs up to a metacharacter, quote or '$', and
  // may be followed by "()".
  pos_ += 8;
  skip_blanks();
  std::size_t at = pos_;
  while (!eof() && !is_meta(peek()) && peek() != '"' && peek() != '\'' && peek() != '$') ++pos_;
  std::string name(s_.substr(at, pos_ - at));
  if (name.empty()) fail_unexpected();
  skip_blanks();
  if (peek() == '(') {
    ++pos_;
    skip_blanks();
    if (peek() != ')') fail_unexpected();
    ++pos_;
  }
  return parse_function_body(name);
}

// Looks ahead without moving pos_ and returns nullptr unless a name is followed by "(" and ")".
// Blanks may sit between the name and each paren, as in "f ( )".
CommandPtr Parser::try_parse_function_paren() {
  std::size_t save = pos_;
  std::size_t e = pos_;
  // a function name may hold '=' (func-name=x () ...), but NAME=(...) is an array assignment
  if (assignment_eq()) return nullptr;
  while (e < s_.size() && !is_meta(s_[e]) && s_[e] != '"' && s_[e] != '\'' && s_[e] != '$' && s_[e] != '`' &&
         s_[e] != '\\')
    ++e;
  if (e == pos_) return nullptr;
  std::size_t f = e;
  while (f < s_.size() && (s_[f] == ' ' || s_[f] == '\t')) ++f;
  if (f >= s_.size() || s_[f] != '(') return nullptr;
  std::size_t g = f + 1;
  while (g < s_.size() && (s_[g] == ' ' || s_[g] == '\t')) ++g;
  if (g >= s_.size() || s_[g] != ')') return nullptr;
  std::string name(s_.substr(save, e - save));
  pos_ = g + 1;
  return parse_function_body(name);
}

// Returns true when the first ')' at depth zero is directly followed by another ')'. For
// "((1+(2)))", after the "((" the inner "(2)" balances and the next ")" is followed by ")", giving
// true. For "((ls) )", the ')' is followed by a space, giving false.
bool Parser::closes_as_arithmetic(std::size_t from) const {
  int depth = 0;
  for (std::size_t p = from; p < s_.size(); ++p) {
    const char c = s_[p];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return p + 1 < s_.size() && s_[p + 1] == ')';
      --depth;
    }
  }
  return false;
}

// Text inside single quotes is skipped, so a ')' there does not count. The returned text excludes
// the closing "))", and a lone ')' at depth zero is an error.
std::string Parser::read_arith_until_close() {
  // after "((": read until the matching "))"
  int depth = 0;
  std::size_t start = pos_;
  while (!eof()) {
    char c = peek();
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) {
        if (peek(1) == ')') {
          std::string text(s_.substr(start, pos_ - start));
          pos_ += 2;
          return text;
        }
        fail_unexpected();
      }
      --depth;
    } else if (c == '\'' ) {
      ++pos_;
      while (!eof() && peek() != '\'') ++pos_;
    }
    ++pos_;
  }
  fail("syntax error: unexpected end of file");
}

WordPart Parser::arith_part(const std::string& text) {
  WordPart w;
  w.kind = WordPart::Kind::ArithSub;
  w.text = text;
  Parser sub(text, opts_);
  sub.depth_ = depth_;
  w.parts = sub.parse_whole_text(Mode::Arith).parts;
  return w;
}

CommandPtr Parser::parse_arith_command() {
  std::size_t save = pos_;
  pos_ += 2;
  // `((` may also open a nested subshell: ( (cmd) ). Try arithmetic first.
  const bool ok = closes_as_arithmetic(pos_);
  if (!ok) {
    // Backs up to the second '(' so parse_list reads it as an inner subshell.
    pos_ = save + 1;
    auto cmd = std::make_shared<Command>();
    cmd->kind = Command::Kind::Subshell;
    cmd->body = parse_list({});
    skip_space_newlines();
    if (peek() != ')') fail_unexpected();
    ++pos_;
    return cmd;
  }
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::Arith;
  cmd->init = read_arith_until_close();
  cmd->arith_parts.push_back(arith_part(cmd->init));
  return cmd;
}

void Parser::skip_cond_space() {
  for (;;) {
    skip_blanks();
    // Inside [[ ]], newlines may appear between tokens.
    if (peek() == '\n') consume_newline();
    else break;
  }
}

// "||" binds loosest, then "&&", then "!", and chains are left-associative: "a || b && c" gives
// Or(a, And(b, c)).
std::shared_ptr<CondExpr> Parser::parse_cond_or() {
  DepthGuard g(*this);
  auto left = parse_cond_and();
  for (;;) {
    skip_cond_space();
    if (!starts("||")) return left;
    pos_ += 2;
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::Or;
    n->a = left;
    n->b = parse_cond_and();
    left = n;
  }
}

std::shared_ptr<CondExpr> Parser::parse_cond_and() {
  auto left = parse_cond_not();
  for (;;) {
    skip_cond_space();
    if (!starts("&&")) return left;
    pos_ += 2;
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::And;
    n->a = left;
    n->b = parse_cond_not();
    left = n;
  }
}

std::shared_ptr<CondExpr> Parser::parse_cond_not() {
  DepthGuard g(*this);
  skip_cond_space();
  // '!' negates only when a blank or '(' follows it; "!x" is an ordinary word.
  if (peek() == '!' && (peek(1) == ' ' || peek(1) == '\t' || peek(1) == '(')) {
    ++pos_;
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::Not;
    n->a = parse_cond_not();
    return n;
  }
  return parse_cond_primary();
}

std::shared_ptr<CondExpr> Parser::parse_cond_primary() {
  skip_cond_space();
  if (peek() == '(') {
    ++pos_;
    auto e = parse_cond_or();
    skip_cond_space();
    if (peek() != ')') fail_unexpected();
    ++pos_;
    // grouped records that the expression was written in parentheses.
    e->grouped = true;
    return e;
  }
  if (at_reserved("]]") || eof() || starts("&&") || starts("||") || peek() == ')') fail_unexpected();
  // unary operator?
  if (peek() == '-' && is_name_start(peek(1)) && (peek(2) == ' ' || peek(2) == '\t')) {
    std::string op(s_.substr(pos_, 2));
    static const char* unary = "abcdefghknoprstuvwxzGLNORS";
    if (std::strchr(unary, op[1])) {
      std::size_t save = pos_;
      pos_ += 2;
      skip_cond_space();
      if (at_reserved("]]")) fail("syntax error: unexpected argument `]]' to conditional unary operator");
      if (!starts("&&") && !starts("||") && peek() != ')') {
        auto n = std::make_shared<CondExpr>();
        n->kind = CondExpr::Kind::Unary;
        n->op = op;
        n->left = parse_cond_word();
        return n;
      }
      pos_ = save;
    }
  }
  Word left = parse_cond_word();
  skip_blanks();
  std::string op;
  // "==" comes before "=" so it matches first. A dash operator needs a blank or newline after it;
  // a symbolic one needs only a next character other than '=' or '~'.
  static const char* binops[] = {"==", "!=", "=~", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef", "=", "<", ">"};
  for (auto* b : binops) {
    if (starts(b)) {
      std::size_t n = std::strlen(b);
      char c = peek(n);
      if (c == ' ' || c == '\t' || c == '\n' || (b[0] != '-' && c != '=' && c != '~')) {
        op = b;
        break;
      }
    }
  }
  if (op.empty()) {
    auto n = std::make_shared<CondExpr>();
    n->kind = CondExpr::Kind::Word;
    n->left = std::move(left);
    return n;
  }
  pos_ += op.size();
  skip_cond_space();
  auto n = std::make_shared<CondExpr>();
  n->kind = CondExpr::Kind::Binary;
  n->op = op;
  n->left = std::move(left);
  if (at_reserved("]]")) fail_unexpected();
  // The right side of "=~" is parsed in Regex mode; every other operator takes a conditional word.
  n->right = op == "=~" ? parse_word(Mode::Regex, 0) : parse_cond_word();
  return n;
}

Word Parser::parse_cond_word() {
  skip_cond_space();
  if (eof() || (is_meta(peek()) && peek() != '(' )) fail_unexpected();
  return parse_word(Mode::Unquoted, 0);
}

// A redirection starts with optional digits or a "{name}" and then '<' or '>'. A '<(' or '>(' with
// no prefix is a process substitution instead, and "&>" counts only with no prefix.
bool Parser::at_redirect_start() {
  std::size_t p = pos_;
  while (p < s_.size() && is_digit(s_[p])) ++p;
  if (p < s_.size() && p == pos_ && s_[p] == '{') {
    std::size_t q = p + 1;
    while (q < s_.size() && is_name_char(s_[q])) ++q;
    if (q < s_.size() && s_[q] == '}' && q > p + 1) p = q + 1;
  }
  if (p >= s_.size()) return false;
  // The index is clamped so a trailing '<' or '>' never reads past the end.
  if (s_[p] == '<' || s_[p] == '>') return !(s_[p + 1 < s_.size() ? p + 1 : p] == '(' && p == pos_);
  if (p == pos_ && s_[p] == '&' && p + 1 < s_.size() && s_[p + 1] == '>') return true;
  return false;
}

bool Parser::try_parse_redirect(Command& cmd) {
  if (!at_redirect_start()) return false;
  Redirect r;
  std::size_t at = pos_;
  if (is_digit(peek())) {
    int fd = 0;
    while (is_digit(peek())) {
      // The descriptor is capped at 100000 so a long run of digits cannot overflow int:
      // "99999999>" gives fd 100000.
      fd = std::min(fd * 10 + (peek() - '0'), 100000);
      ++pos_;
    }
    r.fd = fd;
  } else if (peek() == '{') {
    std::size_t q = pos_ + 1;
    while (is_name_char(s_[q])) ++q;
    r.fd_var = std::string(s_.substr(pos_ + 1, q - pos_ - 1));
    pos_ = q + 1;
  }
  // Longer operators are tested before their prefixes: "&>>" before "&>", "<<<" and "<<-" before
  // "<<", and ">>", ">&" and ">|" before ">".
  if (starts("&>>")) { r.kind = Redirect::Kind::AppendOutErr; pos_ += 3; }
  else if (starts("&>")) { r.kind = Redirect::Kind::OutErr; pos_ += 2; }
  else if (starts("<<<")) { r.kind = Redirect::Kind::HereString; pos_ += 3; }
  else if (starts("<<-")) { r.kind = Redirect::Kind::HereDoc; r.strip_tabs = true; pos_ += 3; }
  else if (starts("<<")) { r.kind = Redirect::Kind::HereDoc; pos_ += 2; }
  else if (starts("<&")) { r.kind = Redirect::Kind::DupIn; pos_ += 2; }
  else if (starts("<>")) { r.kind = Redirect::Kind::InOut; pos_ += 2; }
  else if (starts("<")) { r.kind = Redirect::Kind::In; pos_ += 1; }
  else if (starts(">>")) { r.kind = Redirect::Kind::Append; pos_ += 2; }
  else if (starts(">&")) { r.kind = Redirect::Kind::DupOut; pos_ += 2; }
  else if (starts(">|")) { r.kind = Redirect::Kind::Clobber; pos_ += 2; }
  else if (starts(">")) { r.kind = Redirect::Kind::Out; pos_ += 1; }
  else { pos_ = at; return false; }
  skip_blanks();
  if (eof() || (is_meta(peek()) && peek() != '(' && !at_process_substitution())) fail_unexpected();
  // Quote characters and backslashes are dropped from the delimiter and mark the body as
  // unexpanded: both <<'EOF' and <<\EOF give the delimiter EOF with heredoc_quoted set. The body
  // itself is read at the next newline through the pending slot.
  if (r.kind == Redirect::Kind::HereDoc) {
    std::size_t start = pos_;
    std::string delim;
    bool quoted = false;
    while (!eof() && !is_meta(peek())) {
      char c = peek();
      if (c == '\'' || c == '"') {
        quoted = true;
        char q = c;
        ++pos_;
        while (!eof() && peek() != q) delim += s_[pos_++];
        if (eof()) fail("syntax error: unterminated quote", start);
        ++pos_;
      } else if (c == '\\') {
        quoted = true;
        ++pos_;
        if (!eof()) delim += s_[pos_++];
      } else {
        delim += c;
        ++pos_;
      }
    }
    r.heredoc_quoted = quoted;
    r.target.raw = delim;
    cmd.redirects.push_back(std::move(r));
    pending_slots_.emplace_back(&cmd.redirects, cmd.redirects.size() - 1);
    pending_delims_.push_back(delim);
    return true;
  }
  r.target = parse_word(Mode::Unquoted, 0);
  cmd.redirects.push_back(std::move(r));
  return true;
}

// Returns the position of the '=' or, for "+=", of the '+'. Bracket nesting in a subscript is
// counted and a newline rejects it: "a[i]+=x" gives the index of '+', while "a[" up to the end
// gives none.
std::optional<std::size_t> Parser::assignment_eq() {
  std::size_t p = pos_;
  if (p >= s_.size() || !is_name_start(s_[p])) return std::nullopt;
  while (p < s_.size() && is_name_char(s_[p])) ++p;
  if (p < s_.size() && s_[p] == '[') {
    int depth = 0;
    while (p < s_.size()) {
      if (s_[p] == '[') ++depth;
      else if (s_[p] == ']' && --depth == 0) break;
      else if (s_[p] == '\n') return std::nullopt;
      ++p;
    }
    if (p >= s_.size()) return std::nullopt;
    ++p;
  }
  if (p < s_.size() && s_[p] == '+' && p + 1 < s_.size() && s_[p + 1] == '=') return p;
  if (p < s_.size() && s_[p] == '=') return p;
  return std::nullopt;
}

Assignment Parser::parse_assignment(std::size_t eq) {
  Assignment a;
  std::size_t p = pos_;
  while (p < eq && is_name_char(s_[p])) ++p;
  a.name = std::string(s_.substr(pos_, p - pos_));
  if (p < eq && s_[p] == '[') {
    // index text between '[' and the matching ']'
    std::size_t end = eq;
    while (end > p && s_[end - 1] != ']') --end;
    std::string idx(s_.substr(p + 1, end - 1 - (p + 1)));
    Parser sub(idx, opts_);
    sub.depth_ = depth_;
    a.index = std::make_shared<Word>(sub.parse_whole_text(Mode::ParamArg));
    a.index->raw = idx;
  }
  a.append = s_[eq] == '+';
  pos_ = eq + (a.append ? 2 : 1);
  if (peek() == '(') {
    ++pos_;
    if (a.index) fail("syntax error near unexpected token `('");  // a[i]=(...) assigns no list
    a.is_array = true;
    for (;;) {
      skip_space_newlines();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      if (eof()) fail_unexpected();
      Assignment::Element el;
      // An element starting with '[' is a keyed element only if "]=" or "]+=" follows the matching
      // bracket. Otherwise it is parsed as an ordinary word.
      if (peek() == '[') {
        // [key]=value
        std::size_t q = pos_ + 1;
        int depth = 1;
        while (q < s_.size() && depth > 0) {
          if (s_[q] == '[') ++depth;
          else if (s_[q] == ']') --depth;
          if (depth > 0) ++q;
        }
        if (q + 1 < s_.size() && (s_[q + 1] == '=' || (s_[q + 1] == '+' && q + 2 < s_.size() && s_[q + 2] == '='))) {
          std::string key(s_.substr(pos_ + 1, q - pos_ - 1));
          Parser sub(key, opts_);
          sub.depth_ = depth_;
          el.key = std::make_shared<Word>(sub.parse_whole_text(Mode::ParamArg));
          el.key->raw = key;
          el.append = s_[q + 1] == '+';
          pos_ = q + (el.append ? 3 : 2);
          // "[k]=" followed by a blank or ')' gives an element with an empty value.
          if (is_meta(peek()) && peek() != '(') {
            a.elements.push_back(std::move(el));
            continue;
          }
        }
      }
      if (is_meta(peek())) fail_unexpected();
      el.value = parse_word(Mode::Unquoted, 0, el.key != nullptr);
      a.elements.push_back(std::move(el));
    }
    return a;
  }
  // "x=" followed by a blank or end of input leaves value unset.
  if (eof() || is_meta(peek())) return a;  // empty value
  a.value = parse_word(Mode::Unquoted, 0, true);
  return a;
}

CommandPtr Parser::parse_simple() {
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::Simple;
  const auto procsubsts_before = procsubsts_;
  // Runs on every exit, throws included, and marks the command when parsing it added a process
  // substitution.
  ScopeExit mark([this, &c = *cmd, procsubsts_before] {
    if (procsubsts_ != procsubsts_before) c.has_procsubst = true;
  });
  bool any = false;
  std::size_t first_word_at = pos_;
  for (;;) {
    skip_blanks();
    if (eof()) break;
    // Redirections may appear anywhere among the words; assignments count only before the first
    // word.
    if (try_parse_redirect(*cmd)) {
      any = true;
      continue;
    }
    char c = peek();
    if (is_meta(c) && !at_process_substitution()) break;
    if (cmd->words.empty()) {
      if (auto eq = assignment_eq()) {
        cmd->assigns.push_back(parse_assignment(*eq));
        any = true;
        continue;
      }
    } else if (is_decl_builtin(cmd->words[0].raw)) {
      if (auto eq = assignment_eq()) {
        // declare a=(1 2): keep the word, but parse the array form properly
        std::size_t start = pos_;
        Assignment a = parse_assignment(*eq);
        Word w;
        w.raw = std::string(s_.substr(start, pos_ - start));
        if (a.is_array) {
          w.has_assign_prefix = true;
          cmd->assigns_in_words.push_back(std::move(a));
          WordPart p;
          p.kind = WordPart::Kind::Literal;
          p.text = "\x01" + std::to_string(cmd->assigns_in_words.size() - 1);
          w.parts.push_back(p);
        } else {
          // A non-array NAME=value is reparsed from its start as an ordinary word flagged as an
          // assignment.
          pos_ = start;
          w = parse_word(Mode::Unquoted, 0, true);
          w.has_assign_prefix = true;  // NAME=value: no splitting, no globbing
        }
        cmd->words.push_back(std::move(w));
        any = true;
        continue;
      }
    }
    // For let, "x=( 1 + 2 )" up to its matching ')' becomes one word, held as a single-quoted
    // literal part.
    if (!cmd->words.empty() && cmd->words[0].raw == "let") {
      // let x=( 1 + 2 ): bash reads NAME=( ... ) as one argument
      if (auto eq = assignment_eq(); eq && *eq + 1 < s_.size() && s_[*eq + 1] == '(') {
        std::size_t q = *eq + 1;
        int depth = 0;
        for (; q < s_.size(); ++q) {
          if (s_[q] == '(') ++depth;
          else if (s_[q] == ')' && --depth == 0) break;
        }
        if (q < s_.size()) {
          Word w;
          w.raw = std::string(s_.substr(pos_, q + 1 - pos_));
          push_literal(w.parts, w.raw, WordPart::Kind::SingleQuoted);
          cmd->words.push_back(std::move(w));
          pos_ = q + 1;
          any = true;
          continue;
        }
      }
    }
    if (cmd->words.empty()) first_word_at = pos_;
    cmd->words.push_back(parse_word(Mode::Unquoted, 0, cmd->words.size() > 0 && is_decl_builtin(cmd->words[0].raw)));
    any = true;
  }
  // A command with no word, assignment or redirection at all is a syntax error.
  if (!any) fail_unexpected();
  // An array assignment before a command word is an error, reported at the position of the first
  // word.
  if (!cmd->words.empty())
    for (const auto& a : cmd->assigns)
      if (a.is_array) fail("syntax error: an array assignment cannot prefix a command", first_word_at);
  return cmd;
}

bool Parser::is_decl_builtin(const std::string& w) {
  return w == "declare" || w == "typeset" || w == "local" || w == "export" || w == "readonly";
}

}  // namespace parse_detail

using parse_detail::Parser;
using parse_detail::ParseFailure;
using parse_detail::Mode;

// Whole seconds print as "Ns" and anything else as whole milliseconds, with sub-millisecond parts
// truncated: 2s gives "2s", 1.5s gives "1500ms", and zero gives "0s".
std::string format_duration(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}
std::string parse_depth_limit_text(std::uint32_t depth) {
  return "maximum parser nesting depth exceeded (" + std::to_string(depth) + ")";
}
std::string parse_timeout_limit_text(std::chrono::nanoseconds timeout) {
  return "parser timeout exceeded (" + format_duration(timeout) + ")";
}

Result<ast::CommandPtr> parse_script(std::string_view source, const ParseOptions& options) {
  try {
    Parser p(source, options);
    return p.parse_program();
  } catch (ParseFailure& f) {
    return Unexpected(std::move(f.error));
  }
}

std::string without_nul_bytes(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (char c : script)
    if (c != '\0') out += c;
  return out;
}

// Only the first line, and at most 80 bytes of it, is checked for a NUL byte: "a\n\0" is not
// binary.
bool binary_script(std::string_view script) {
  for (char c : script.substr(0, 80)) {
    if (c == '\n') return false;
    if (c == '\0') return true;
  }
  return false;
}

ScriptPrefix parse_script_prefix(std::string_view source, const ParseOptions& options) {
  ScriptPrefix out;
  // The parser lives outside the try block so top_list is still reachable after a throw.
  Parser p(source, options);
  try {
    out.list = p.parse_program();
    return out;
  } catch (ParseFailure& f) {
    out.error = std::move(f.error);
  }
  // a syntax error: the complete lines before the one that holds it
  out.list = std::make_shared<ast::Command>();
  out.list->kind = ast::Command::Kind::List;
  // Only a Parse error keeps a prefix, made of the top-level commands that completed their lines
  // before the first one that did not. Other error kinds give an empty list.
  if (out.error->kind == ErrorKind::Parse && p.top_list) {
    for (auto& child : p.top_list->children) {
      if (!child->ends_line) break;
      out.list->children.push_back(child);
    }
  }
  return out;
}

Result<ast::Word> parse_expansion_text(std::string_view text, bool heredoc, const ParseOptions& options) {
  try {
    Parser p(text, options);
    // Text that is not a heredoc body is parsed in Arith mode.
    return p.parse_whole_text(heredoc ? Mode::Heredoc : Mode::Arith);
  } catch (ParseFailure& f) {
    return Unexpected(std::move(f.error));
  }
}

Result<ast::Word> parse_word_text(std::string_view text, const ParseOptions& options) {
  try {
    Parser p(text, options);
    return p.parse_whole_text(Mode::Unquoted);
  } catch (ParseFailure& f) {
    return Unexpected(std::move(f.error));
  }
}

}  // namespace kivo::shell

