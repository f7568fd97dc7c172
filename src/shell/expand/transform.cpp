// The ${x@OP} transformations that need more than one value: ${x@P} (prompt expansion), ${x@a}
// (attributes) and the whole-array forms ${a[@]@A}, ${a[@]@K}, ${a[@]@k}.
#include "shell/exec/shell_state.hpp"
#include "shell/parse/escapes.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

// Replaces each backslash escape in one pass; a backslash at the very end is kept as it is. The
// result is then parsed and expanded like any expansion text.
asio::awaitable<std::string> Shell::prompt_expand(const std::string& text, Io& io) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    std::string home = get_var("HOME").value_or("");
    switch (e) {
      case 'u': out += get_var("USER").value_or("user"); break;
      case 'h': case 'H': {
        std::string h = get_var("HOSTNAME").value_or("localhost");
        // Keeps the name up to its first dot: "web.local" gives "web". A name with no dot is kept
        // whole, since find returns npos.
        out += e == 'h' ? h.substr(0, h.find('.')) : h;
        break;
      }
      case 'w': {
        std::string w = st.cwd;
        // With HOME "/home/u", "/home/u/src" becomes "~/src". Comparing against home + "/" keeps
        // "/home/user2" from matching.
        if (!home.empty() && (w == home || w.rfind(home + "/", 0) == 0)) w = "~" + w.substr(home.size());
        out += w;
        break;
      }
      case 'W': {
        std::string w = st.cwd;
        if (!home.empty() && w == home) w = "~";
        else if (w != "/") w = w.substr(w.rfind('/') + 1);
        out += w;
        break;
      }
      case '$': out += "$"; break;
      case 's': out += "bash"; break;
      case 'v': out += "5.2"; break;
      case 'V': out += "5.2.15"; break;
      case 'j': out += "0"; break;
      case 'l': out += "tty"; break;
      case '!': case '#': out += "1"; break;
      // These escapes only mark where non-printing text starts and ends, so they add nothing to
      // the output.
      case '[': case ']': break;
      default: {
        std::size_t next = i;
        (void)decode_escape(text, next, kPromptEscapes, out);  // never Stop in this dialect
        // decode_escape leaves next past what it consumed; i goes one short of it because the loop
        // adds one.
        i = next - 1;
      }
    }
  }
  // then parameter, command and arithmetic expansion, as for a prompt
  auto w = parse_expansion_text(out, true);
  // When the text does not parse, the escape-expanded text is returned unexpanded.
  if (!w) co_return out;
  co_return co_await expand_string(*w, io);
}

std::string Shell::attribute_flags(const std::string& name) {
  const Var* var = find_var(resolve_nameref(name));
  if (!var) return "";
  std::string f = declare_flags(*var);
  // A lone "-" from declare_flags becomes "", as does an unset name; a nameref is followed first.
  return f == "-" ? "" : f;
}

// nullopt means this function does not handle the case. 'a' works only on a list and repeats the
// flags once per element: flags "a" with count 3 gives "a a a".
std::optional<std::string> Shell::whole_array_transform(char t, const std::string& name, bool is_list,
                                                         std::size_t count) {
  const Var* var = find_var(resolve_nameref(name));
  if (t == 'a') {
    // the attributes, once per element for a[@]
    if (!is_list) return std::nullopt;
    std::string f = attribute_flags(name), out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? " " : "") + f;
    return out;
  }
  // Every operator other than 'a' needs an array, so a scalar or unset name gives nullopt.
  if (!var || var->type == Var::Type::Str) return std::nullopt;
  if (t == 'A') return declare_line(name, *var);
  // K: key and value pairs, quoted; k: the same as separate words
  std::string out;
  auto pair = [&](const std::string& k, const std::string& v) {
    if (!out.empty()) out += ' ';
    out += k + " " + (t == 'K' ? declare_quote(v) : v);
  };
  if (var->type == Var::Type::Assoc) {
    for (const auto* kv : var->assoc.in_bash_order()) pair(t == 'K' ? declare_key(kv->first) : kv->first, kv->second);
    // For K on an associative array, one space follows the last pair.
    if (t == 'K') out += ' ';
  } else {
    // Indices are written in decimal, in the order var->arr holds them.
    for (auto& [k, v] : var->arr) pair(std::to_string(k), v);
  }
  return out;
}


}  // namespace kivo::shell
