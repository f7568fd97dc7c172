// A function's definition as bash prints it (declare -f, typeset -f, type): the tree printed
// back as text in bash's layout, four spaces per level, so that the text reads back as the same
// function (scripts pass functions on with "$(declare -f f)").
#include "shell/parse/deparse.hpp"

#include <string>

namespace kivo::shell {

namespace {

using ast::Command;
using ast::CondExpr;
using ast::Redirect;
using K = ast::Command::Kind;

// Four spaces per nesting level: level 2 gives eight.
std::string pad(int level) { return std::string(static_cast<std::size_t>(level) * 4, ' '); }

// Besides one_line, the only state is a running count of here-document bodies printed, which list
// compares before and after each child to tell whether that child's text carried a body.
class Printer {
 public:
  // Only the Subshell case reads this; other compound commands still span several lines.
  bool one_line = false;  // a subshell's commands on one line
  // The commands of a list, one per line at `level`, separated as bash separates them. The
  // bodies of if, while and for end every command with ';', the last one too.
  std::string list(const Command& c, int level, bool terminated = false) {
    // A command that is not a List is one padded line, with ';' added when terminated.
    if (c.kind != K::List) return pad(level) + command(c, level) + (terminated ? ";" : "");
    std::string out;
    bool continues_line = false;  // after "cmd &" bash goes on on the same line
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      const Command& child = *c.children[i];
      if (!continues_line) out += pad(level);
      const std::size_t heredocs_before = heredocs_printed_;
      std::string text = command(child, level);
      // bash leaves out the ';' after a command whose text holds a here-document's body
      const bool no_semicolon = heredocs_printed_ > heredocs_before;
      out += text;
      const bool last = i + 1 == c.children.size();
      // A background command keeps the line open: children [a &, b] print as "a & b" on one line,
      // and a background command at the end never gets ';'.
      if (child.kind == K::Background) {
        continues_line = !last;
        if (!last) out += ' ';
        continue;
      }
      continues_line = false;
      if (last) {
        if (terminated && !no_semicolon) out += ";";
        break;
      }
      // After a here-document, the text already ends with the delimiter line, so only a newline
      // separates it from the next command.
      out += no_semicolon ? "\n" : ";\n";
    }
    return out;
  }

  // The commands of a list on one line (conditions of if and while).
  std::string inline_list(const Command& c, int level) {
    // Joins children with "; ", except after a background child, whose "&" already separates: [a
    // &, b] gives "a & b".
    if (c.kind != K::List) return command(c, level);
    std::string out;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      if (i) out += c.children[i - 1]->kind == K::Background ? " " : "; ";
      out += command(*c.children[i], level);
    }
    return out;
  }

  // Pipeline, AndOr and Background return early, so only the other kinds get their redirections
  // appended at the end.
  std::string command(const Command& c, int level) {
    std::string out;
    switch (c.kind) {
      case K::Simple: out = simple(c); break;
      case K::Pipeline: {
        if (c.negate) out += "! ";
        for (std::size_t i = 0; i < c.children.size(); ++i) {
          // "|&" is used where pipe_stderr is set for the previous child; if the vector is shorter
          // than the list of children, the remaining joins are plain pipes.
          if (i) out += i - 1 < c.pipe_stderr.size() && c.pipe_stderr[i - 1] ? " |& " : " | ";
          out += command(*c.children[i], level);
        }
        return out;
      }
      case K::AndOr:
        for (std::size_t i = 0; i < c.children.size(); ++i) {
          if (i) out += c.ops[i - 1] == 1 ? " && " : " || ";
          out += command(*c.children[i], level);
        }
        return out;
      case K::List: out = inline_list(c, level); break;
      case K::Background: return command(*c.body, level) + " &";
      case K::Subshell: {
        // on one line ($BASH_COMMAND) the body's commands are joined by "; ", as bash joins them
        if (one_line) {
          out = "( " + inline_list(*c.body, level) + " )";
          break;
        }
        // Over several lines the body is printed at the same level and the padding of its first
        // line is cut. The first command then follows "( " directly while later lines keep their
        // indentation; an all-blank body gives "(  )".
        std::string body = list(*c.body, level);
        out = "( " + body.substr(body.find_first_not_of(' ') == std::string::npos ? body.size()
                                                                               : body.find_first_not_of(' ')) +
              " )";
        break;
      }
      // The opening brace is followed by a space before the newline, and the body sits one level
      // deeper than the braces.
      case K::Group: out = "{ \n" + list(*c.body, level + 1) + "\n" + pad(level) + "}"; break;
      case K::If: out = if_text(c, 0, level); break;
      case K::While:
        // Only the first condition command is printed; each body command ends in ';'.
        out = std::string(c.until ? "until " : "while ") + inline_list(*c.conds.at(0), level) + "; do\n" +
              list(*c.body, level + 1, true) + "\n" + pad(level) + "done";
        break;
      case K::For: {
        out = "for " + c.var;
        if (c.for_has_in) {
          out += " in";
          for (const auto& w : c.for_words) out += " " + w.raw;
        } else {
          // A for with no word list prints its implicit list "$@" explicitly, which reads back as
          // the same loop.
          out += " in \"$@\"";
        }
        out += ";\n" + pad(level) + "do\n" + list(*c.body, level + 1, true) + "\n" + pad(level) + "done";
        break;
      }
      case K::ArithFor:
        // The three clause sources are trimmed and joined with "; ", so clauses stored as " i=0 ",
        // " i<3 ", " i++" print as "for ((i=0; i<3; i++))".
        out = "for ((" + trim(c.init) + "; " + trim(c.cond) + "; " + trim(c.step) + "))\n" + pad(level) + "do\n" +
              list(*c.body, level + 1, true) + "\n" + pad(level) + "done";
        break;
      case K::Case: {
        // Patterns keep their raw text and are joined by " | ". Bodies sit two levels in, and each
        // terminator is on its own line at the pattern's level: Break prints ";;", FallThrough
        // ";&" and Continue ";;&".
        out = "case " + c.case_word.raw + " in \n";
        for (const auto& item : c.items) {
          out += pad(level + 1);
          for (std::size_t i = 0; i < item.patterns.size(); ++i) out += (i ? " | " : "") + item.patterns[i].raw;
          out += ")\n";
          // an empty body is an empty line
          if (item.body && !(item.body->kind == K::List && item.body->children.empty()))
            out += list(*item.body, level + 2) + "\n";
          else
            out += "\n";
          out += pad(level + 1) +
                 (item.end == ast::CaseItem::End::Break ? ";;" : item.end == ast::CaseItem::End::FallThrough ? ";&" : ";;&") +
                 "\n";
        }
        out += pad(level) + "esac";
        break;
      }
      case K::Function: out = function(c, level); break;
      // An arithmetic command keeps its source in init.
      case K::Arith: out = "(( " + trim(c.init) + " ))"; break;
      case K::Cond: out = "[[ " + cond(*c.cond_expr) + " ]]"; break;
    }
    // Only a simple command with no words and no assignments prints its first redirection without
    // a leading space.
    return out + redirects(c, c.kind == K::Simple);
  }

  // A Group body supplies the function's braces itself: its inner list goes one level in and its
  // redirections follow the closing brace. Any other body is wrapped in braces as a single command
  // one level in.
  std::string function(const Command& fn, int level) {
    std::string out = fn.name + " () \n" + pad(level);
    if (fn.body->kind == K::Group) {
      out += "{ \n" + list(*fn.body->body, level + 1) + "\n" + pad(level) + "}";
      out += redirects(*fn.body, false);
    } else {
      out += "{ \n" + pad(level + 1) + command(*fn.body, level + 1) + "\n" + pad(level) + "}";
    }
    return out;
  }

 private:
  // Strips spaces, tabs and newlines from both ends; an all-blank string gives "".
  static std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
  }

  // Each elif is printed as an if inside else, one level deeper and followed by ';'. For example,
  // "if a; then x; elif b; then y; fi" prints the nested if at four spaces, closing with "fi;"
  // before the outer "fi".
  std::string if_text(const Command& c, std::size_t branch, int level) {
    // elif reads back as an if nested in the else branch, as bash prints it
    std::string out = "if " + inline_list(*c.conds[branch], level) + "; then\n" +
                      list(*c.bodies[branch], level + 1, true) + "\n";
    if (branch + 1 < c.conds.size()) {
      out += pad(level) + "else\n" + pad(level + 1) + if_text(c, branch + 1, level + 1) + ";\n";
    } else if (c.else_body) {
      out += pad(level) + "else\n" + list(*c.else_body, level + 1, true) + "\n";
    }
    return out + pad(level) + "fi";
  }

  // Uses raw source text, so quoting reads back unchanged; an array prints as a=([k]=v w), with
  // keyed elements using = or +=.
  static std::string assignment(const ast::Assignment& a) {
    std::string out = a.name;
    if (a.index) out += "[" + a.index->raw + "]";
    out += a.append ? "+=" : "=";
    if (!a.is_array) return out + a.value.raw;
    out += "(";
    for (std::size_t i = 0; i < a.elements.size(); ++i) {
      if (i) out += ' ';
      const auto& el = a.elements[i];
      if (el.key) out += "[" + el.key->raw + "]" + (el.append ? "+=" : "=");
      out += el.value.raw;
    }
    return out + ")";
  }

  std::string simple(const Command& c) {
    std::string out;
    for (const auto& a : c.assigns) out += (out.empty() ? "" : " ") + assignment(a);
    std::size_t decl = 0;
    for (const auto& w : c.words) {
      std::string text = w.raw;
      // declare a=(...): the word stands for an assignment kept aside
      if (!w.parts.empty() && !w.parts[0].text.empty() && w.parts[0].text[0] == '\x01' && decl < c.assigns_in_words.size())
        text = assignment(c.assigns_in_words[decl++]);
      out += (out.empty() ? "" : " ") + text;
    }
    return out;
  }

  std::string redirects(const Command& c, bool simple) {
    std::string out, bodies;
    for (const Redirect& r : c.redirects) {
      out += (simple && out.empty() && c.words.empty() && c.assigns.empty()) ? "" : " ";
      // A {var} name takes precedence over a number, and fd -1 prints no number, which leaves the
      // operator's default.
      if (!r.fd_var.empty()) out += "{" + r.fd_var + "}";
      else if (r.fd >= 0) out += std::to_string(r.fd);
      using RK = Redirect::Kind;
      switch (r.kind) {
        case RK::In: out += "< " + r.target.raw; break;
        case RK::Out: out += "> " + r.target.raw; break;
        case RK::Append: out += ">> " + r.target.raw; break;
        case RK::Clobber: out += ">| " + r.target.raw; break;
        case RK::InOut: out += "<> " + r.target.raw; break;
        case RK::DupIn: out += "<&" + r.target.raw; break;
        case RK::DupOut: out += ">&" + r.target.raw; break;
        case RK::OutErr: out += "&> " + r.target.raw; break;
        case RK::AppendOutErr: out += "&>> " + r.target.raw; break;
        case RK::HereString: out += "<<< " + r.target.raw; break;
        case RK::HereDoc: {
          // A quoted delimiter is printed in single quotes so the body reads back unexpanded. Body
          // and closing delimiter line are collected and placed after all redirections, following
          // a newline: "cat <<EOF", then "hi", then "EOF".
          std::string delim = r.heredoc_quoted ? "'" + r.target.raw + "'" : r.target.raw;
          out += (r.strip_tabs ? "<<-" : "<<") + delim;
          bodies += r.heredoc_text + r.target.raw + "\n";
          // list reads this count to leave out the ';' after the command.
          ++heredocs_printed_;
          break;
        }
      }
    }
    return bodies.empty() ? out : out + "\n" + bodies;
  }

  std::size_t heredocs_printed_ = 0;  // here-document bodies printed so far

  // A grouped node is printed through a copy with the flag cleared, so the inner call prints the
  // node itself and the parentheses are added only once.
  std::string cond(const CondExpr& e) {
    if (e.grouped) {
      CondExpr inner = e;
      inner.grouped = false;
      return "( " + cond(inner) + " )";
    }
    using CK = CondExpr::Kind;
    switch (e.kind) {
      case CK::Word: return e.left.raw;
      case CK::Unary: return e.op + " " + e.left.raw;
      case CK::Binary: return e.left.raw + " " + e.op + " " + e.right.raw;
      case CK::Not: return "! " + cond(*e.a);
      case CK::And: return cond(*e.a) + " && " + cond(*e.b);
      case CK::Or: return cond(*e.a) + " || " + cond(*e.b);
    }
    return "";
  }
};

}  // namespace

// Printed from level 0 and ended with a newline; the text starts with the name and " () ", then a
// newline and "{ ".
std::string function_definition(const ast::Command& fn) { return Printer().function(fn, 0) + "\n"; }

// Prints at level 0 with one_line set; this changes only subshells, so if, while or a group still
// span several lines.
std::string command_text(const ast::Command& c) {
  Printer p;
  p.one_line = true;
  return p.command(c, 0);
}

}  // namespace kivo::shell
