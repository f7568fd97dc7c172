// Word expansion: brace, tilde, parameter, command and arithmetic expansion, field splitting,
// pathname expansion and quote removal, in bash's order.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "shell/exec/shell_state.hpp"
#include "shell/expand/glob.hpp"
#include "shell/expand/unicode.hpp"
#include "shell/parse/escapes.hpp"
#include "shell/parse/parser.hpp"
#include "shell/parse/parser_impl.hpp"

namespace kivo::shell {
namespace {

using ast::Word;
using ast::WordPart;
using Op = WordPart::Op;

// Whether unquoted text may make a word a pattern: *, ?, [ or an extended group's @( +( !(.
bool may_glob(std::string_view s) {
  if (s.find_first_of("*?[") != std::string_view::npos) return true;
  for (std::size_t i = s.find('('); i != std::string_view::npos; i = s.find('(', i + 1))
    if (i > 0 && (s[i - 1] == '@' || s[i - 1] == '+' || s[i - 1] == '!')) return true;
  return false;
}

void add_text(Field& f, std::string_view s, bool quoted) {
  f.text.append(s);
  f.started = true;
  if (!f.track_quotes) return;
  f.quoted.append(s.size(), quoted ? '1' : '0');
  if (!quoted && !f.glob && may_glob(s)) f.glob = true;
}

// The same for a string the caller is done with: it becomes the field's text when that is
// empty (a long substitution is not copied).
void add_text(Field& f, std::string&& s, bool quoted) {
  if (!f.text.empty()) return add_text(f, std::string_view(s), quoted);
  const std::size_t n = s.size();
  if (!quoted && f.track_quotes && !f.glob && may_glob(s)) f.glob = true;
  f.text = std::move(s);
  f.started = true;
  if (f.track_quotes) f.quoted.append(n, quoted ? '1' : '0');
}

void emit(std::vector<Field>& fields, Field& cur) {
  const bool track = cur.track_quotes;
  fields.push_back(std::move(cur));
  cur = Field{};
  cur.track_quotes = track;
}

// The text of the fields one after the other (moved out when there is one).
std::string concat_texts(std::vector<Field>& fields, Field& cur) {
  if (fields.empty()) return std::move(cur.text);
  std::string out;
  for (auto& f : fields) out += f.text;
  out += cur.text;
  return out;
}

void add_split(std::vector<Field>& fields, Field& cur, std::string_view s, const std::string& ifs) {
  bool after_ws_emit = false;
  std::size_t run_start = 0;
  std::size_t i = 0;
  auto flush_run = [&](std::size_t end) {
    if (end > run_start) add_text(cur, s.substr(run_start, end - run_start), false);
  };
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (ifs.find(c) == std::string::npos) {
      if (after_ws_emit) after_ws_emit = false;
      continue;
    }
    flush_run(i);
    run_start = i + 1;
    bool ws = c == ' ' || c == '\t' || c == '\n';
    if (ws) {
      if (cur.started) {
        emit(fields, cur);
        after_ws_emit = true;
      }
    } else {
      if (after_ws_emit) {
        after_ws_emit = false;
      } else {
        cur.started = true;
        emit(fields, cur);
      }
    }
  }
  flush_run(s.size());
}

// Characters as bash counts them: a byte that starts no complete UTF-8 sequence (a cut or bad
// one) is a character of its own.
std::size_t utf8_count(std::string_view s) { return utf8_length(s); }

// Byte offset of the character with index `chars` (clamped to the end).
std::size_t utf8_offset(std::string_view s, std::int64_t chars) {
  std::size_t i = 0;
  while (i < s.size() && chars > 0) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_utf8(s, i).len;
    --chars;
  }
  return i;
}

// ${v:off:len} counted in characters (bytes with `bytes`); nullopt for a negative length that
// ends before the start.
std::optional<std::string> substring(const std::string& v, std::int64_t off, std::optional<std::int64_t> len,
                                     bool bytes) {
  auto offset = [&](std::size_t from, std::int64_t chars) {
    if (bytes) return std::min(v.size(), from + static_cast<std::size_t>(chars));
    return from + utf8_offset(std::string_view(v).substr(from), chars);
  };
  if (off >= 0 && (!len || *len >= 0)) {
    // counted from the start: no need to count the whole value
    std::size_t b = offset(0, off);
    std::size_t e = len ? offset(b, *len) : v.size();
    return v.substr(b, e - b);
  }
  std::int64_t n = static_cast<std::int64_t>(bytes ? v.size() : utf8_count(v));
  std::int64_t start = off < 0 ? n + off : off;
  if (start < 0 || start > n) return std::string();
  std::int64_t end = n;
  if (len) end = *len < 0 ? n + *len : std::min(n, start + *len);
  if (end < start) {
    if (len && *len < 0) return std::nullopt;
    end = start;
  }
  std::size_t b = offset(0, start);
  std::size_t e = offset(b, end - start);
  return v.substr(b, e - b);
}

std::string pattern_of(const Field& f) {
  std::string out;
  for (std::size_t i = 0; i < f.text.size(); ++i) {
    if (f.quoted[i] == '1') out += glob_escape(std::string_view(&f.text[i], 1));
    else out += f.text[i];
  }
  return out;
}

bool parts_have_at(const std::vector<WordPart>& parts) {
  for (auto& p : parts)
    if (p.kind == WordPart::Kind::Param && (p.name == "@" || p.index_at) && p.op != Op::Length &&
        p.op != Op::Default && p.op != Op::Alternative && p.op != Op::Assign && p.op != Op::Error)
      return true;
    else if (p.kind == WordPart::Kind::Param && (p.name == "@" || p.index_at) &&
             (p.op == Op::Default || p.op == Op::Alternative))
      return true;
  return false;
}

std::string remove_affix(const std::string& v, const GlobPattern& pat, Op op, Deadline& dl) {
  std::size_t k = GlobPattern::npos;
  switch (op) {
    case Op::RemoveSmallPrefix:
      k = pat.shortest_prefix(v, dl);
      return k == GlobPattern::npos ? v : v.substr(k);
    case Op::RemoveLargePrefix:
      k = pat.longest_prefix(v, dl);
      return k == GlobPattern::npos ? v : v.substr(k);
    case Op::RemoveSmallSuffix:
      k = pat.shortest_suffix(v, dl);
      return k == GlobPattern::npos ? v : v.substr(0, k);
    case Op::RemoveLargeSuffix:
      k = pat.longest_suffix(v, dl);
      return k == GlobPattern::npos ? v : v.substr(0, k);
    default:
      return v;
  }
}

std::size_t char_len_at(std::string_view v, std::size_t i, bool bytes) {
  return bytes ? 1 : decode_utf8(v, i).len;
}

// How many characters bash takes a pattern to match when it matches a fixed number (nullopt
// for `*` and extended groups). bash's substitution only tries matches of that length. Its
// bracket scan takes the first character after `[` as a member and the next `]` as the end, so
// `[^]]` counts as `[^]` and a literal `]`: two characters where one matches, and the pattern
// never matches in ${v/...}. (Removal, ${v#...} and ${v%...}, has no such step.)
std::optional<std::size_t> substitution_length(std::string_view pat, bool extglob, bool bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pat.size();) {
    const char c = pat[i];
    if (c == '*') return std::nullopt;
    if (extglob && (c == '?' || c == '+' || c == '@' || c == '!') && i + 1 < pat.size() && pat[i + 1] == '(')
      return std::nullopt;
    if (c == '\\' && i + 1 < pat.size()) {
      i += 1 + char_len_at(pat, i + 1, bytes);
      ++n;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool closed = false;
      if (j < pat.size()) {
        for (char b = pat[j++];; b = pat[j++]) {
          if (b == '\\' && j < pat.size()) ++j;
          else if (b == '[' && j < pat.size() && pat[j] == ':') {
            auto end = pat.find(":]", j + 1);
            if (end != std::string_view::npos) j = end + 2;
          }
          if (j >= pat.size()) break;
          if (pat[j] == ']') {
            closed = true;
            ++j;
            break;
          }
        }
      }
      if (closed) {
        i = j;
        ++n;
        continue;
      }
      // no end: the `[` is an ordinary character
    }
    i += char_len_at(pat, i, bytes);
    ++n;
  }
  return n;
}

std::size_t char_count(std::string_view s, bool bytes) {
  if (bytes) return s.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len_at(s, i, false)) ++n;
  return n;
}

// ${v/pat/rep} and its forms: the longest match at the leftmost place (each place, for //).
// The replacement of ${v/pat/rep}: its text and, with patsub_replacement, where each unquoted `&`
// stood (removed from the text), the matched text going there.
struct Replacement {
  std::string text;
  std::vector<std::size_t> amps;
  std::string with(std::string_view match) const {
    if (amps.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at : amps) {
      out.append(text, from, at - from);
      out += match;
      from = at;
    }
    out.append(text, from, std::string::npos);
    return out;
  }
};

// An unquoted `&` stands for the match; an unquoted backslash makes a following `&` or backslash
// literal and goes; quoted text, also of a quoted expansion, is taken as it is.
Replacement replacement_of(const Field& f) {
  Replacement r;
  const std::string& t = f.text;
  auto quoted = [&](std::size_t i) { return i < f.quoted.size() && f.quoted[i] == '1'; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (quoted(i)) {
      r.text += t[i];
    } else if (t[i] == '\\' && i + 1 < t.size() && !quoted(i + 1) && (t[i + 1] == '&' || t[i + 1] == '\\')) {
      r.text += t[++i];
    } else if (t[i] == '&') {
      r.amps.push_back(r.text.size());
    } else {
      r.text += t[i];
    }
  }
  return r;
}

std::string replace(const std::string& v, const std::string& pat_text, const GlobPattern& pat, const Replacement& repl,
                    Op op, bool bytes, bool extglob, Deadline& dl) {
  const std::size_t n = v.size();
  // a fixed-length pattern's matches all have one length: bash takes none when it counted another
  const auto fixed = substitution_length(pat_text, extglob, bytes);
  auto wrong_length = [&](std::size_t b, std::size_t e) {
    return fixed && char_count(std::string_view(v).substr(b, e - b), bytes) != *fixed;
  };
  if (op == Op::ReplacePrefix) {
    std::size_t k = pat.longest_prefix(v, dl);
    return k == GlobPattern::npos || wrong_length(0, k) ? v : repl.with(std::string_view(v).substr(0, k)) + v.substr(k);
  }
  if (op == Op::ReplaceSuffix) {
    std::size_t k = pat.longest_suffix(v, dl);
    return k == GlobPattern::npos || wrong_length(k, n) ? v : v.substr(0, k) + repl.with(std::string_view(v).substr(k));
  }
  if (pat_text.empty()) return v;
  std::string out;
  std::size_t i = 0;
  for (;;) {
    // an empty match at the very end counts only in an empty value
    if (i >= n && n > 0) break;
    std::size_t b = 0, e = 0;
    if (!pat.find(v, i, b, e, dl)) break;
    if (b == e && b >= n && n > 0) break;
    if (wrong_length(b, e)) return v;
    out.append(v, i, b - i);
    out += repl.with(std::string_view(v).substr(b, e - b));
    if (e == b) {
      if (b >= n) {
        i = n;
        break;
      }
      std::size_t len = char_len_at(v, b, bytes);
      out.append(v, b, len);
      i = b + len;
    } else {
      i = e;
    }
    if (op == Op::Replace) break;
  }
  if (i < n) out.append(v, i, std::string::npos);
  return out;
}

enum class CaseMap { Upper, Lower, Toggle };

// ${v^pat} ${v^^pat} ${v,pat} ${v,,pat}: maps the case of the first character (or of every
// character) that the pattern matches; an empty pattern matches every character.
std::string case_mod(const std::string& v, const std::string& pat_text, Op op, const GlobOptions& go, Deadline& dl) {
  bool all = op == Op::UpperAll || op == Op::LowerAll || op == Op::ToggleAll;
  CaseMap how = (op == Op::UpperAll || op == Op::UpperFirst)   ? CaseMap::Upper
                : (op == Op::LowerAll || op == Op::LowerFirst) ? CaseMap::Lower
                                                               : CaseMap::Toggle;
  std::optional<GlobPattern> pat;
  if (!pat_text.empty()) pat.emplace(pat_text, go);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    Utf8Char u = go.bytes ? Utf8Char{static_cast<unsigned char>(v[i]), 1} : decode_utf8(v, i);
    bool hit = !pat || pat->matches(std::string_view(v).substr(i, u.len), dl);
    char32_t cp = u.cp;
    if (hit && (!go.bytes || cp < 0x80)) {
      if (how == CaseMap::Upper) cp = to_upper(cp);
      else if (how == CaseMap::Lower) cp = to_lower(cp);
      else cp = to_upper(cp) != cp ? to_upper(cp) : to_lower(cp);
    }
    if (cp == u.cp) out.append(v, i, u.len);
    else append_utf8(out, cp);
    i += u.len;
    if (!all) {
      out.append(v, i, std::string::npos);
      break;
    }
  }
  return out;
}

}  // namespace

std::string Shell::assoc_key(const std::string& raw) {
  // Quotes removed, $NAME and ${NAME} substituted: the forms a key takes in a reference
  // such as A["K"] or A[$key] handed over as text.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
      continue;
    }
    if (c == '\'' && !quote) {
      quote = c;
      continue;
    }
    if (c == '"') {
      quote = quote ? 0 : '"';
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
      continue;
    }
    if (c == '$' && i + 1 < raw.size()) {
      std::size_t j = i + 1;
      bool braced = raw[j] == '{';
      if (braced) ++j;
      std::size_t st0 = j;
      while (j < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[j])) || raw[j] == '_')) ++j;
      if (j > st0 && (!braced || (j < raw.size() && raw[j] == '}'))) {
        out += get_var(raw.substr(st0, j - st0)).value_or("");
        i = braced ? j : j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

bool Shell::utf8_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = get_var(name);
    if (!v || v->empty()) continue;
    return *v != "C" && *v != "POSIX";
  }
  return false;
}

GlobOptions Shell::glob_options(bool nocase) {
  GlobOptions o;
  o.extglob = st.opt.extglob;
  o.nocase = nocase;
  o.bytes = !utf8_locale();
  return o;
}

bool Shell::pattern_matches(std::string_view pattern, std::string_view text, bool nocase, bool force_extglob) {
  GlobOptions o = glob_options(nocase);
  if (force_extglob) o.extglob = true;
  bool m = GlobPattern(pattern, o).matches(text, deadline);
  check_deadline();
  return m;
}

std::string Shell::tilde_expand(const std::string& user) {
  if (user.empty()) return get_var("HOME").value_or("/home/user");
  if (user == "+") return get_var("PWD").value_or(st.cwd);
  if (user == "-") {
    auto o = get_var("OLDPWD");
    return o ? *o : "~-";
  }
  if (user == "root") return "/root";
  return "~" + user;
}

asio::awaitable<void> Shell::expand_param(const WordPart& p, bool in_dq, std::vector<Field>& fields, Field& cur,
                                          Io& io, bool nosplit) {
  if (p.op == Op::Transform && !p.text.empty() && p.text[0] == '\x02') {
    err(io, p.name + ": bad substitution");
    expansion_exit();  // the shell exits as for an unset variable under set -u
  }
  // ${!x@a}: the attributes of the variable x names (for a nameref, the one it refers to);
  // nothing, and no error, when that variable does not exist
  if (p.indirect && p.op == Op::Transform && p.text == "a" && !p.index && !p.index_at && !p.index_star &&
      !is_special_param(p.name)) {
    std::string target;
    const Var* v = find_var(p.name);
    if (v && v->nameref) target = v->value;
    else if (auto val = get_var(p.name)) target = *val;
    std::string flags;
    if (auto lb = target.find('['); lb != std::string::npos && lb > 0 && target.back() == ']' &&
                                    valid_shell_name(target.substr(0, lb))) {
      // an element names its array: its attributes, once per element for NAME[@] and NAME[*]
      const std::string base = target.substr(0, lb), idx = target.substr(lb + 1, target.size() - lb - 2);
      flags = attribute_flags(base);
      if (idx == "@" || idx == "*") {
        const Var* arr = find_var(resolve_nameref(base));
        std::size_t n = !arr ? 0 : arr->type == Var::Type::Indexed ? arr->arr.size()
                                 : arr->type == Var::Type::Assoc  ? arr->assoc.size()
                                                                   : (arr->has_value ? 1 : 0);
        std::string each = flags;
        flags.clear();
        for (std::size_t i = 0; i < n; ++i) flags += (i ? " " : "") + each;
      }
    } else if (!target.empty() && valid_shell_name(target)) {
      flags = attribute_flags(target);
    }
    if (in_dq || nosplit) add_text(cur, flags, in_dq);
    else add_split(fields, cur, flags, ifs());
    if (in_dq) cur.started = true;
    co_return;
  }
  // $x of a long plain string: appended from the variable itself, not from a copy of it
  if (p.op == Op::None && !p.index && !p.index_at && !p.index_star && !p.indirect && !is_special_param(p.name)) {
    const Var* v = find_var(p.name);
    if (v && !v->nameref && v->type == Var::Type::Str && v->has_value && v->value.size() >= kCheckedGrowth) {
      growing(cur, v->value.size());
      if (in_dq) add_text(cur, v->value, true);
      else if (nosplit) add_text(cur, v->value, false);
      else add_split(fields, cur, v->value, ifs());
      co_return;
    }
  }
  std::string name = p.name;
  bool is_list = false;
  std::vector<std::string> list;
  std::optional<std::string> value;
  bool star = p.index_star || name == "*";
  std::vector<std::int64_t> list_keys;  // indices of an indexed array's elements, for slicing
  bool list_assoc = false;               // the list holds an associative array's values

  if (p.op == Op::Prefixes) {
    std::vector<std::string> names;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars)
        if (k.compare(0, name.size(), name) == 0 && (v.has_value || !v.arr.empty() || !v.assoc.empty())) names.push_back(k);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    is_list = true;
    list = names;
    star = !p.index_at;
  } else {
    bool resolved = false;
    bool index_consumed = false;  // ${!a[i]}: the subscript chose the name, not an element of it
    if (p.indirect || p.op == Op::Indirect) {
      // ${!x}: the value of x names the parameter
      std::optional<std::string> target;
      Var* v0 = find_var(name);
      if (v0 && v0->nameref && p.op == Op::Indirect) {
        value = v0->value;  // ${!ref} of a nameref gives the referenced name
        resolved = true;
      } else if (is_special_param(name)) {
        target = special_param(name);
      } else if (p.index) {
        // ${!a[i]}: the element names the parameter
        index_consumed = true;
        Var* av = find_var(resolve_nameref(name));
        if (av && av->type == Var::Type::Assoc) {
          std::string idx = co_await expand_string(*p.index, io);
          av = find_var(resolve_nameref(name));
          if (av && av->type == Var::Type::Assoc) {
            auto it = av->assoc.find(idx);
            if (it != av->assoc.end()) target = it->second;
          }
        } else {
          std::int64_t i = co_await arith(co_await expand_subscript(*p.index, io), io);
          av = find_var(resolve_nameref(name));
          if (av && av->type == Var::Type::Indexed) {
            if (i < 0 && !av->arr.empty()) i += av->arr.rbegin()->first + 1;
            auto it = av->arr.find(i);
            if (it != av->arr.end()) target = it->second;
          } else if (av && i == 0 && av->has_value) {
            target = av->value;
          }
        }
      } else {
        target = get_var(name);
      }
      if (!resolved && !target) {
        if (st.opt.nounset) {
          err(io, name + ": unbound variable");
          expansion_exit();
        }
        // ${!x...} with x unset names no parameter at all
        err(io, name + ": invalid indirect expansion");
        throw ExitSignal{1};
      }
      if (!resolved && target->empty()) {
        err(io, p.op == Op::Indirect ? name + ": invalid indirect expansion" : ": invalid variable name");
        throw ExitSignal{1};
      }
      std::string t = resolved ? std::string() : *target;
      auto lb = t.find('[');
      if (!resolved && lb != std::string::npos && t.back() == ']') {
        std::string idx = t.substr(lb + 1, t.size() - lb - 2);
        name = t.substr(0, lb);
        Var* v = find_var(resolve_nameref(name));
        if (idx == "@" || idx == "*") {
          is_list = true;
          star = idx == "*";
          if (v) {
            if (v->type == Var::Type::Indexed) for (auto& [k, x] : v->arr) list.push_back(x);
            else if (v->type == Var::Type::Assoc) for (const auto* kv : v->assoc.in_bash_order()) list.push_back(kv->second);
            else if (v->has_value) list.push_back(v->value);
          }
        } else if (v) {
          if (v->type == Var::Type::Assoc) {
            auto it = v->assoc.find(assoc_key(idx));
            if (it != v->assoc.end()) value = it->second;
          } else {
            std::int64_t i = co_await arith(idx, io);
            // The arithmetic may assign variables, which can move this one: look it up again.
            v = find_var(resolve_nameref(name));
            if (!v) {
            } else if (v->type == Var::Type::Str) {
              if (i == 0 && v->has_value) value = v->value;
            } else {
              auto it = v->arr.find(i);
              if (it != v->arr.end()) value = it->second;
            }
          }
        }
        resolved = true;
      }
      if (!resolved) {
        name = t;
        if (name == "@" || name == "*") star = name == "*";
        else if (!is_special_param(name) && !parse_detail::is_valid_name(name)) {
          // the rest of the command line is abandoned, the shell goes on
          err(io, name + ": invalid variable name");
          throw CommandAbort{1};
        }
      }
    }
    if (resolved) {
    } else if (name == "@" || name == "*") {
      is_list = true;
      list = st.positional;
    } else if (is_special_param(name)) {
      value = special_param(name);
    } else if (std::string target = resolve_nameref(name);
               target != name && !p.index && !p.index_at && !p.index_star && target.find('[') != std::string::npos) {
      value = get_var(name);  // a nameref to an array element
    } else {
      name = resolve_nameref(name);
      Var* v = find_var(name);
      if (p.index_at || p.index_star) {
        if (p.op == Op::Keys) {
          is_list = true;
          if (v) {
            if (v->type == Var::Type::Indexed) for (auto& [k, x] : v->arr) list.push_back(std::to_string(k));
            else if (v->type == Var::Type::Assoc) for (const auto* kv : v->assoc.in_bash_order()) list.push_back(kv->first);
            else if (v->has_value) list.push_back("0");
          }
        } else {
          is_list = true;
          if (v) {
            if (v->type == Var::Type::Indexed) {
              for (auto& [k, x] : v->arr) {
                list.push_back(x);
                list_keys.push_back(k);
              }
            } else if (v->type == Var::Type::Assoc) {
              for (const auto* kv : v->assoc.in_bash_order()) list.push_back(kv->second);
              list_assoc = true;
            } else if (v->has_value) {
              list.push_back(v->value);
            }
          }
        }
      } else if (p.index && p.index->raw.empty()) {
        err(io, p.name + "[]: bad array subscript");
        throw CommandAbort{};
      } else if (p.index && !index_consumed) {
        // Expanding the subscript (and its arithmetic) may assign or unset variables, which
        // can move or free this one: look it up again afterwards.
        if (v && v->type == Var::Type::Assoc) {
          std::string key = co_await expand_string(*p.index, io);
          v = find_var(name);
          if (v && v->type == Var::Type::Assoc) {
            auto it = v->assoc.find(key);
            if (it != v->assoc.end()) value = it->second;
          }
        } else {
          std::string idx = co_await expand_subscript(*p.index, io);
          std::int64_t i = co_await arith(idx, io);
          v = find_var(name);
          if (v) {
            if (v->type == Var::Type::Str) {
              if ((i == 0 || i == -1) && v->has_value) value = v->value;
            } else {
              if (i < 0 && !v->arr.empty()) {
                std::int64_t max = v->arr.rbegin()->first;
                if (i + max + 1 < 0) {
                  err(io, p.name + "[" + idx + "]: bad array subscript");
                } else {
                  i += max + 1;
                }
              }
              auto it = v->arr.find(i);
              if (it != v->arr.end()) value = it->second;
            }
          }
        }
      } else if (v) {
        if (v->type == Var::Type::Str) {
          if (v->has_value) value = v->value;
        } else if (v->type == Var::Type::Indexed) {
          auto it = v->arr.find(0);
          if (it != v->arr.end()) value = it->second;
        } else {
          auto it = v->assoc.find("0");
          if (it != v->assoc.end()) value = it->second;
        }
      } else {
        value = get_var(name);  // dynamic variables: LINENO, RANDOM, ...
      }
    }
  }
  std::string ifs_chars = ifs();
  auto joined = [&]() {
    std::string sep = star ? (ifs_chars.empty() ? "" : std::string(1, ifs_chars[0])) : " ";
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += sep;
      out += list[i];
    }
    return out;
  };
  bool is_set = is_list ? !list.empty() : value.has_value();
  // A list is null when it has no element or one empty one; "$*" (quoted) when its joined text
  // is empty (with IFS empty, "" "" joins to nothing while $* unquoted is two words)
  bool non_empty = is_list ? (!list.empty() && !(list.size() == 1 && list[0].empty()) &&
                              (!(star && in_dq) || !joined().empty()))
                           : (value && !value->empty());

  // ${x-w} family
  if (p.op == Op::Default || p.op == Op::Assign || p.op == Op::Error || p.op == Op::Alternative) {
    bool use_value = p.colon ? non_empty : is_set;
    if (p.op == Op::Alternative) {
      if (use_value && p.arg) {
        ++split_operand_literals;
        ScopeExit dec([this] { --split_operand_literals; });
        co_await expand_parts(p.arg->parts, in_dq, fields, cur, io, nosplit);
      }
      // "${a[@]+x}" of an empty array is no word at all, like "$@" without parameters
      else if ((use_value || in_dq) && !(is_list && list.empty() && (p.name == "@" || p.index_at)))
        cur.started = cur.started || in_dq;
      co_return;
    }
    if (!use_value) {
      if (p.op == Op::Default) {
        if (p.arg) {
          ++split_operand_literals;
          ScopeExit dec([this] { --split_operand_literals; });
          co_await expand_parts(p.arg->parts, in_dq, fields, cur, io, nosplit);
        }
        if (in_dq) cur.started = true;
        co_return;
      }
      if (p.op == Op::Assign) {
        std::string s = "";
        if (p.arg) s = co_await expand_string(*p.arg, io);
        // positional and special parameters cannot be assigned this way: the command line is
        // abandoned with status 1, the shell goes on
        if (!p.name.empty() && !std::isalpha(static_cast<unsigned char>(p.name[0])) && p.name[0] != '_') {
          err(io, "$" + p.name + ": cannot assign in this way");
          throw CommandAbort{1};
        }
        bool assigned = false;
        if (p.index) {
          ast::Assignment a;
          a.name = name;
          a.index = p.index;
          a.value.parts.push_back(WordPart{WordPart::Kind::SingleQuoted, s});
          assigned = co_await assign(a, io, false, false, false);
        } else {
          assigned = set_var(name, s, &io);
        }
        // a read-only name (or a bad subscript) abandons the command line, as a failed
        // assignment does
        if (!assigned) abandon_failed_assignment();
        value = s;
        is_list = false;
      } else {
        std::string msg = "";
        if (p.arg) msg = co_await expand_string(*p.arg, io);
        if (msg.empty()) msg = p.colon ? "parameter null or not set" : "parameter not set";
        err(io, p.name + ": " + msg);
        expansion_exit();
      }
    }
  } else if (!is_set && st.opt.nounset && p.op != Op::Length && name != "@" && name != "*" &&
             !(p.index_at || p.index_star) && p.op != Op::Keys && p.op != Op::Prefixes) {
    // bash names the parameter as written: $1, a[i]
    std::string shown = p.name;
    if (p.index) shown += "[" + p.index->raw + "]";
    else if (!p.name.empty() && std::isdigit(static_cast<unsigned char>(p.name[0]))) shown = "$" + p.name;
    err(io, shown + ": unbound variable");
    expansion_exit();
  } else if (!is_set && st.opt.nounset && p.op == Op::Length && name != "#" &&
             (!is_list || ((p.index_at || p.index_star) && !find_var(name)))) {
    err(io, p.name + ": unbound variable");
    expansion_exit();
  }

  // operators transforming each value
  auto transform = [&](std::vector<std::string>& vals) -> asio::awaitable<void> {
    switch (p.op) {
      case Op::RemoveSmallPrefix:
      case Op::RemoveLargePrefix:
      case Op::RemoveSmallSuffix:
      case Op::RemoveLargeSuffix: {
        std::string pat = "";
        if (p.arg) pat = co_await expand_pattern(*p.arg, io);
        GlobPattern compiled(pat, glob_options());
        for (auto& v : vals) v = remove_affix(v, compiled, p.op, deadline);
        check_deadline();
        break;
      }
      case Op::Replace:
      case Op::ReplaceAll:
      case Op::ReplacePrefix:
      case Op::ReplaceSuffix: {
        std::string pat = "";
        if (p.arg) pat = co_await expand_pattern(*p.arg, io);
        Replacement rep;
        if (p.arg2) {
          auto o = st.opt.by_name.find("patsub_replacement");
          if (o == st.opt.by_name.end() || o->second) rep = replacement_of(co_await expand_marked(*p.arg2, io));
          else rep.text = co_await expand_string(*p.arg2, io);
        }
        GlobOptions go = glob_options();
        GlobPattern compiled(pat, go);
        for (auto& v : vals) v = replace(v, pat, compiled, rep, p.op, go.bytes, go.extglob, deadline);
        check_deadline();
        break;
      }
      case Op::UpperFirst:
      case Op::UpperAll:
      case Op::LowerFirst:
      case Op::LowerAll:
      case Op::ToggleFirst:
      case Op::ToggleAll: {
        std::string pat = "";
        if (p.arg) pat = co_await expand_pattern(*p.arg, io);
        for (auto& v : vals) v = case_mod(v, pat, p.op, glob_options(), deadline);
        check_deadline();
        break;
      }
      case Op::Transform: {
        char t = p.text.empty() ? 0 : p.text[0];
        for (auto& v : vals) {
          if (t == 'Q') v = quote_always(v);
          else if (t == 'U') v = case_mod(v, "", Op::UpperAll, glob_options(), deadline);
          else if (t == 'L') v = case_mod(v, "", Op::LowerAll, glob_options(), deadline);
          else if (t == 'u') v = case_mod(v, "", Op::UpperFirst, glob_options(), deadline);
          else if (t == 'E') {
            std::string decoded;
            (void)decode_escapes(v, kDollarQuoteEscapes, decoded);  // never Stop in this dialect
            v = std::move(decoded);
          }
          else if (t == 'P') v = co_await prompt_expand(v, io);
          else if (t == 'a') v = attribute_flags(name);
          else if (t == 'K' || t == 'k') v = quote_always(v);
          else if (t == 'A') {
            const Var* var = find_var(resolve_nameref(name));
            std::string flags = var ? declare_flags(*var) : "-";
            v = (flags == "-" ? "" : "declare -" + flags + " ") + name + "=" + quote_always(v);
          }
        }
        break;
      }
      default:
        break;
    }
  };

  if (p.op == Op::Transform && p.text == "a" && !is_list) {
    // attributes are there whether or not the variable has a value
    std::string f = attribute_flags(name);
    if (in_dq) add_text(cur, f, true);
    else add_split(fields, cur, f, ifs_chars);
    co_return;
  }
  // (a list's attributes, `"${a[@]@a}"`, are one word per element: the transform below)
  if (p.op == Op::Transform && !p.text.empty() && std::strchr("AKk", p.text[0]) && (p.index_at || p.index_star)) {
    if (auto whole = whole_array_transform(p.text[0], name, is_list, list.size())) {
      if (in_dq) add_text(cur, *whole, true);
      else add_split(fields, cur, *whole, ifs_chars);
      co_return;
    }
  }

  if (p.op == Op::Length) {
    std::string n;
    if (is_list) n = std::to_string(list.size());
    else n = std::to_string(!value ? 0 : utf8_locale() ? utf8_count(*value) : value->size());
    if (in_dq) add_text(cur, n, true);
    else add_split(fields, cur, n, ifs_chars);
    co_return;
  }

  if (p.op == Op::Substring) {
    std::string off_s = "0";
        if (p.arg) off_s = co_await expand_string(*p.arg, io);
    std::int64_t off = co_await arith(off_s, io);
    std::optional<std::int64_t> len;
    if (p.has_arg2) {
      std::string len_s;
      if (p.arg2) len_s = co_await expand_string(*p.arg2, io);
      len = co_await arith(len_s, io);
    }
    if (is_list) {
      std::vector<std::string> src = list;
      if (name == "@" || name == "*") src.insert(src.begin(), st.arg0);  // $0 is element 0
      std::int64_t n = static_cast<std::int64_t>(src.size());
      std::int64_t start = off < 0 ? n + off : off;
      if (!list_keys.empty() && list_keys.size() == src.size()) {
        // a sparse array slices by index: start at the first element whose index is >= offset
        std::int64_t first = off < 0 ? list_keys.back() + 1 + off : off;
        start = n;
        for (std::size_t q = 0; q < list_keys.size(); ++q)
          if (list_keys[q] >= first) {
            start = static_cast<std::int64_t>(q);
            break;
          }
        if (first < 0) start = n + 1;
      }
      if (name == "@" || name == "*") {
        if (off < 0) start = n + off;
      }
      if (list_assoc) {
        // bash counts an associative array's elements from 1, as positional parameters, with no
        // element 0: offsets 0 and 1 (and -n-1) both start at the first one, and a length of 0
        // still takes one element
        std::int64_t pos = off < 0 ? n + 1 + off : off;
        start = pos < 0 ? n + 1 : std::max<std::int64_t>(pos - 1, 0);
        if (len && *len == 0) len = 1;
      }
      std::vector<std::string> out;
      if (start >= 0 && start <= n) {
        std::int64_t end = n;
        if (len) {
          if (*len < 0) {
            err(io, p.name + ": " + std::to_string(*len) + ": substring expression < 0");
            throw ExitSignal{1};
          }
          end = std::min(n, start + *len);
        }
        for (std::int64_t i = start; i < end; ++i) out.push_back(src[static_cast<std::size_t>(i)]);
      }
      list = out;
    } else {
      std::string v = value ? std::move(*value) : std::string();
      value = substring(v, off, len, !utf8_locale());
      if (!value) {
        err(io, p.name + ": " + std::to_string(*len) + ": substring expression < 0");
        throw ExitSignal{1};
      }
    }
  } else if (p.op != Op::None && p.op != Op::Default && p.op != Op::Assign && p.op != Op::Error &&
             p.op != Op::Indirect && p.op != Op::Keys && p.op != Op::Prefixes) {
    if (is_list) {
      co_await transform(list);
    } else if (value) {
      std::vector<std::string> one{*value};
      co_await transform(one);
      value = one[0];
    } else if (p.op == Op::Transform) {
      // unset: stays empty
    }
  }

  if (is_list) {
    std::size_t total = 0;
    for (const auto& x : list) total += x.size() + 1;
    growing(cur, total);
    if (nosplit) {
      add_text(cur, joined(), in_dq);
      co_return;
    }
    if (in_dq) {
      if (star) {
        add_text(cur, joined(), true);
      } else {
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i > 0) emit(fields, cur);
          add_text(cur, list[i], true);
        }
      }
      co_return;
    }
    const bool hard_separator = !ifs_chars.empty() && std::string_view(" \t\n").find(ifs_chars[0]) == std::string_view::npos;
    if (hard_separator) {
      // With a first IFS character that is no white space, bash splits the elements as joined by
      // it: an empty element between others stays an empty field (`IFS=x; set -- a "" b; $@`).
      std::string text;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ifs_chars[0];
        text += list[i];
      }
      add_split(fields, cur, text, ifs_chars);
      co_return;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0 && cur.started) emit(fields, cur);
      add_split(fields, cur, list[i], ifs_chars.empty() && !star ? std::string() : ifs_chars);
    }
    co_return;
  }
  if (!value) co_return;
  growing(cur, value->size());
  if (in_dq) add_text(cur, *value, true);
  else if (nosplit) add_text(cur, *value, false);
  else add_split(fields, cur, *value, ifs_chars);
}

asio::awaitable<void> Shell::expand_parts(const std::vector<WordPart>& parts, bool in_dq, std::vector<Field>& fields,
                                          Field& cur, Io& io, bool nosplit) {
  for (const WordPart& p : parts) {
    switch (p.kind) {
      case WordPart::Kind::Literal:
        if (split_operand_literals > 0 && !in_dq && !nosplit) add_split(fields, cur, p.text, ifs());
        else add_text(cur, p.text, in_dq);
        break;
      case WordPart::Kind::SingleQuoted:
      case WordPart::Kind::Escaped:
        add_text(cur, p.text, true);
        break;
      case WordPart::Kind::DoubleQuoted:
        if (!parts_have_at(p.parts)) cur.started = true;
        co_await expand_parts(p.parts, true, fields, cur, io, nosplit);
        break;
      case WordPart::Kind::Tilde:
        add_text(cur, tilde_expand(p.text), true);
        break;
      case WordPart::Kind::Param:
        co_await expand_param(p, in_dq, fields, cur, io, nosplit);
        break;
      case WordPart::Kind::CommandSub: {
        std::string s = co_await command_substitution(*p.command, io);
        growing(cur, s.size());
        if (in_dq) add_text(cur, std::move(s), true);
        else if (nosplit) add_text(cur, std::move(s), false);
        else add_split(fields, cur, s, ifs());
        break;
      }
      case WordPart::Kind::ProcSubst: {
        std::string path = co_await process_substitution(p, io);
        add_text(cur, path, true);
        break;
      }
      case WordPart::Kind::ArithSub: {
        std::int64_t v = co_await eval_arith_word(p, io);
        std::string s = std::to_string(v);
        if (in_dq) add_text(cur, s, true);
        else if (nosplit) add_text(cur, s, false);
        else add_split(fields, cur, s, ifs());
        break;
      }
    }
  }
}

void Shell::growing(const Field& cur, std::size_t more) {
  const std::uint64_t size = cur.text.size() + more;
  if (size < kCheckedGrowth) return;
  // the word and its per-byte quote marks
  check_fits(cur.track_quotes ? 2 * size : size);
  // copying a long string takes a while: look at the clock now, not a few polls later
  if (deadline.check_now()) deadline_passed();
}

asio::awaitable<std::string> Shell::expand_subscript(const Word& word, Io& io) {
  // bash hands an indexed array's subscript to the arithmetic with single quotes still in it,
  // where they are a syntax error (a['1']=x fails as $(( '1' )) does); double quotes go.
  bool quoted = false;
  for (const auto& p : word.parts) quoted = quoted || p.kind == WordPart::Kind::SingleQuoted;
  if (!quoted) co_return co_await expand_string(word, io);
  Word w = word;
  for (auto& p : w.parts)
    if (p.kind == WordPart::Kind::SingleQuoted) {
      p.kind = WordPart::Kind::Literal;
      p.text = "'" + p.text + "'";
    }
  co_return co_await expand_string(w, io);
}

asio::awaitable<std::string> Shell::expand_string(const Word& word, Io& io) {
  // fast path: plain literal text
  if (word.parts.size() == 1 && word.parts[0].kind != WordPart::Kind::Param &&
      word.parts[0].kind != WordPart::Kind::CommandSub && word.parts[0].kind != WordPart::Kind::ArithSub &&
      word.parts[0].kind != WordPart::Kind::DoubleQuoted && word.parts[0].kind != WordPart::Kind::Tilde &&
      word.parts[0].kind != WordPart::Kind::ProcSubst)
    co_return word.parts[0].text;
  std::vector<Field> fields;
  Field cur;
  cur.track_quotes = false;
  co_await expand_parts(word.parts, false, fields, cur, io, true);
  co_return concat_texts(fields, cur);
}

asio::awaitable<std::string> Shell::expand_pattern(const Word& word, Io& io) {
  std::vector<Field> fields;
  Field cur;
  co_await expand_parts(word.parts, false, fields, cur, io, true);
  std::string out;
  for (auto& f : fields) out += pattern_of(f);
  out += pattern_of(cur);
  co_return out;
}

asio::awaitable<Field> Shell::expand_marked(const Word& word, Io& io) {
  std::vector<Field> fields;
  Field cur;
  co_await expand_parts(word.parts, false, fields, cur, io, true);
  Field all;
  for (auto& f : fields) {
    all.text += f.text;
    all.quoted += f.quoted;
  }
  all.text += cur.text;
  all.quoted += cur.quoted;
  co_return all;
}

asio::awaitable<std::string> Shell::expand_heredoc(const ast::Redirect& r, Io& io) {
  if (r.heredoc_quoted || !r.heredoc_word) co_return r.heredoc_text;
  std::vector<Field> fields;
  Field cur;
  cur.track_quotes = false;
  co_await expand_parts(r.heredoc_word->parts, true, fields, cur, io, true);
  co_return concat_texts(fields, cur);
}

asio::awaitable<std::vector<std::string>> Shell::expand_word_fields(const Word& word, Io& io) {
  std::vector<std::string> out;
  // fast path: one literal or quoted part
  if (word.parts.size() == 1 && (word.parts[0].kind == WordPart::Kind::SingleQuoted ||
                                 word.parts[0].kind == WordPart::Kind::Escaped ||
                                 (word.parts[0].kind == WordPart::Kind::Literal &&
                                  !may_glob(word.parts[0].text) &&
                                  (word.parts[0].text.empty() || word.parts[0].text[0] != '\x01')))) {
    out.push_back(word.parts[0].text);
    co_return out;
  }
  std::vector<Field> fields;
  Field cur;
  co_await expand_parts(word.parts, false, fields, cur, io, false);
  if (cur.started) fields.push_back(std::move(cur));
  for (auto& f : fields) {
    if (f.glob && !st.opt.noglob) {
      std::string pat = pattern_of(f);
      if (has_glob_chars(pat)) {
        auto matches = co_await glob_expand(pat);
        if (!matches.empty()) {
          for (auto& m : matches) out.push_back(std::move(m));
          continue;
        }
        if (st.opt.nullglob) continue;
        if (st.opt.failglob) {
          // the rest of the command line is abandoned (in a word or a redirection alike)
          err(io, "no match: " + f.text);
          throw CommandAbort{1};
        }
      }
    }
    out.push_back(std::move(f.text));
  }
  co_return out;
}

asio::awaitable<std::vector<std::string>> Shell::expand_words(const std::vector<Word>& words, Io& io) {
  std::vector<std::string> out;
  for (const Word& w : words) {
    if (w.has_assign_prefix && !(w.parts.size() == 1 && !w.parts[0].text.empty() && w.parts[0].text[0] == '\x01')) {
      out.push_back(co_await expand_string(w, io));
      continue;
    }
    if (w.maybe_brace) {
      auto variants = brace_expand(w.raw, 100000);
      if (variants.size() != 1 || variants[0] != w.raw) {
        for (auto& v : variants) {
          if (v.empty()) continue;  // an empty alternative leaves no word
          // a produced backslash at the end escapes nothing and goes ({Z..a} gives an empty word)
          std::size_t slashes = 0;
          while (slashes < v.size() && v[v.size() - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 1) {
            v.pop_back();
            if (v.empty()) {
              out.emplace_back();
              continue;
            }
          }
          auto parsed = parse_word_text(v);
          if (!parsed) {
            // a character range can produce an opening backquote ({z..A} passes '`'): bash
            // reads the produced word again and finds the substitution unclosed
            if (auto bq = v.find('`'); bq != std::string::npos && bq + 1 < v.size()) {
              err(io, "bad substitution: no closing \"`\" in " + v.substr(bq));
              throw CommandAbort{};
            }
            out.push_back(v);
            continue;
          }
          auto f = co_await expand_word_fields(*parsed, io);
          for (auto& x : f) out.push_back(std::move(x));
        }
        continue;
      }
    }
    auto f = co_await expand_word_fields(w, io);
    if (out.empty()) out = std::move(f);
    else for (auto& x : f) out.push_back(std::move(x));
  }
  co_return out;
}

}  // namespace kivo::shell
