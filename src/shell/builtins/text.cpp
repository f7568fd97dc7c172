// Builtins that read and write text: echo, printf, read, mapfile.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cstring>

#include "shell/builtins/timezone.hpp"
#include "shell/exec/shell_state.hpp"
#include "shell/parse/escapes.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {
namespace {

using Args = std::vector<std::string>;

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Like strtoumax (unsigned) or strtoimax: out-of-range values saturate, as bash prints them.
bool parse_number_arg(const std::string& s, std::int64_t& v, bool as_unsigned = false) {
  if (s.empty()) {
    v = 0;
    return true;
  }
  if (s[0] == '\'' || s[0] == '"') {
    v = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
    if (s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80) {
      // decode one UTF-8 character
      unsigned char c = static_cast<unsigned char>(s[1]);
      int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
      unsigned cp = c & (0x3F >> n);
      for (int k = 0; k < n && 2 + k < static_cast<int>(s.size()); ++k) cp = (cp << 6) | (s[2 + k] & 0x3F);
      v = cp;
    }
    return true;
  }
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < s.size() && s[i] == '0') {
    base = 8;
  }
  std::uint64_t r = 0;
  bool overflow = false;
  std::size_t start = i;
  for (; i < s.size(); ++i) {
    int d = hexv(s[i]);
    if (d < 0 || d >= base) break;
    if (r > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) overflow = true;
    else r = r * base + d;
  }
  if (as_unsigned) {
    v = overflow ? static_cast<std::int64_t>(UINT64_MAX) : static_cast<std::int64_t>(neg ? 0 - r : r);
  } else if (overflow || r > (neg ? std::uint64_t{1} << 63 : INT64_MAX)) {
    v = neg ? INT64_MIN : INT64_MAX;
  } else {
    v = static_cast<std::int64_t>(neg ? 0 - r : r);
  }
  return i == s.size() && i > start;
}

// A width or precision written in the format: digits, saturating; values past INT_MAX are out
// of range (bash gets nothing from the C library for them).
std::uint64_t format_count(const std::string& digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), std::uint64_t{1} << 40);
  }
  return v;
}

// A floating argument as bash reads it (strtold, so hexadecimal and inf/nan too; 'c gives the
// character's code). False when text is left over: bash then prints "invalid number" and uses
// what was read.
bool parse_float_arg(const std::string& s, long double& v) {
  if (s.empty()) {
    v = 0;
    return true;
  }
  if (s[0] == '\'' || s[0] == '"') {
    std::int64_t c = 0;
    parse_number_arg(s, c);
    v = static_cast<long double>(c);
    return true;
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtold(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

// Pads a converted field to `width`: spaces on the left (or right with '-'), or zeros after
// the sign and 0x prefix for a number with the '0' flag (never for inf or nan).
std::string pad_field(std::string body, std::uint64_t width, bool left, bool zeros) {
  if (body.size() >= width) return body;
  const std::size_t n = width - body.size();
  if (left) return body.append(n, ' ');
  if (zeros && body.find_first_of("iInN") == std::string::npos) {
    std::size_t at = 0;
    if (at < body.size() && (body[at] == '-' || body[at] == '+' || body[at] == ' ')) ++at;
    if (at + 1 < body.size() && body[at] == '0' && (body[at + 1] == 'x' || body[at + 1] == 'X')) at += 2;
    return body.insert(at, n, '0');
  }
  return body.insert(0, n, ' ');
}

// snprintf into a string of the size the result needs.
template <class T>
std::string format_c(const std::string& spec, T value) {
  int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Task Shell::b_echo(Args& a, Io& io) {
  bool newline = true, escapes = false;
  std::size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s.size() < 2 || s[0] != '-' || s.find_first_not_of("neE", 1) != std::string::npos) break;
    for (std::size_t k = 1; k < s.size(); ++k) {
      if (s[k] == 'n') newline = false;
      else if (s[k] == 'e') escapes = true;
      else escapes = false;
    }
  }
  std::string out;
  for (std::size_t k = i; k < a.size(); ++k) {
    if (k > i) out += ' ';
    if (escapes) {
      if (!decode_escapes(a[k], kEchoEscapes, out)) {
        io.out().write(out);
        co_return 0;
      }
    } else {
      out += a[k];
    }
  }
  if (newline) out += '\n';
  io.out().write(out);
  co_return 0;
}

Task Shell::b_printf(Args& a, Io& io) {
  std::size_t i = 1;
  std::string var;
  if (i < a.size() && a[i] == "-v") {
    if (i + 1 >= a.size()) {
      err(io, "printf: -v: option requires an argument");
      co_return 2;
    }
    var = a[i + 1];
    i += 2;
  }
  if (i < a.size() && a[i] == "--") ++i;
  if (i >= a.size()) {
    err(io, "printf: usage: printf [-v var] format [arguments]");
    co_return 2;
  }
  std::string fmt = a[i++];
  // each argument is used once: taken, not copied
  std::vector<std::string> args(std::make_move_iterator(a.begin() + static_cast<long>(i)),
                                std::make_move_iterator(a.end()));
  std::size_t ai = 0;
  std::string out;
  // A field joins the output; a wide one that is the whole output so far becomes it, uncopied.
  auto add = [&out](std::string field) {
    if (out.empty()) out = std::move(field);
    else out += field;
  };
  int status = 0;
  bool stop = false;
  auto next_arg = [&]() -> std::optional<std::string> {
    if (ai < args.size()) return std::move(args[ai++]);
    return std::nullopt;
  };
  do {
    std::size_t consumed_before = ai;
    for (std::size_t k = 0; k < fmt.size() && !stop; ++k) {
      char c = fmt[k];
      if (c == '\\' && k + 1 < fmt.size()) {
        // escapes in the format (\c stops output only in %b's argument)
        std::size_t next = k + 1;
        (void)decode_escape(fmt, next, kPrintfFormatEscapes, out);  // never Stop in this dialect
        k = next - 1;
        continue;
      }
      if (c != '%') {
        out += c;
        continue;
      }
      if (k + 1 < fmt.size() && fmt[k + 1] == '%') {
        out += '%';
        ++k;
        continue;
      }
      std::size_t j = k + 1;
      std::string flags;
      // The ' flag groups thousands by the locale's rule; C.UTF-8 has none, so it changes nothing.
      while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos) {
        if (fmt[j] != '\'') flags += fmt[j];
        ++j;
      }
      // Width and precision are C ints. One written in the format past INT_MAX gives nothing
      // (bash's C library refuses it): an error here. One taken from an argument is clamped with
      // bash's warning. What fits is produced whole, if the run's memory allows.
      bool left = flags.find('-') != std::string::npos;
      bool out_of_range = false;
      std::string out_of_range_text;
      auto star_value = [&](bool is_width) -> std::int64_t {
        std::string arg = next_arg().value_or("0");
        std::int64_t v = 0;
        parse_number_arg(arg, v);
        if (v > INT_MAX || v < INT_MIN) {
          err(io, "printf: warning: " + arg + ": Numerical result out of range");
          v = v > INT_MAX ? INT_MAX : INT_MIN;
        }
        if (is_width && v < 0) {
          left = true;
          v = v == INT_MIN ? std::int64_t{1} << 31 : -v;
        }
        return v;
      };
      std::uint64_t width = 0;
      if (j < fmt.size() && fmt[j] == '*') {
        width = static_cast<std::uint64_t>(star_value(true));
        ++j;
      } else {
        std::string digits;
        while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) digits += fmt[j++];
        width = format_count(digits);
        if (width > INT_MAX) {
          out_of_range = true;
          out_of_range_text = digits;
        }
      }
      bool has_prec = false;
      std::uint64_t prec = 0;
      if (j < fmt.size() && fmt[j] == '.') {
        has_prec = true;
        ++j;
        if (j < fmt.size() && fmt[j] == '*') {
          std::int64_t p = star_value(false);
          if (p < 0) has_prec = false;  // a negative precision is taken as none
          else prec = static_cast<std::uint64_t>(p);
          ++j;
        } else {
          std::string digits;
          while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) digits += fmt[j++];
          prec = format_count(digits);
          if (prec > INT_MAX) {
            out_of_range = true;
            out_of_range_text = digits;
          }
        }
      }
      while (j < fmt.size() && std::strchr("hlLjzt", fmt[j])) ++j;
      if (j >= fmt.size()) {
        err(io, "printf: `" + fmt.substr(k) + "': missing format character");
        status = 1;
        stop = true;
        break;
      }
      char conv = fmt[j];
      k = j;
      if (out_of_range && conv != '(') {
        (void)next_arg();
        err(io, "printf: " + out_of_range_text + ": Numerical result out of range");
        status = 1;
        continue;
      }
      // A field this wide must fit in the run's memory next to what is printed so far: the
      // field itself and, unless it becomes the whole output, its copy into `out` grown past
      // its capacity (the old buffer and the new one exist together for a moment).
      auto reserve = [&](std::uint64_t bytes) {
        if (bytes > kCheckedGrowth) check_fits(out.empty() ? bytes : 2 * (out.size() + bytes));
      };
      reserve(std::max(width, prec));
      std::string cflags = flags;
      std::erase(cflags, '-');
      // strings: the width counts bytes, as the precision does (bash and GNU printf alike)
      auto pad = [&](std::string str) {
        if (str.size() < width) {
          if (left) str.append(width - str.size(), ' ');
          else str.insert(0, width - str.size(), ' ');
        }
        return str;
      };
      auto cut = [&](std::string str) { return has_prec && prec < str.size() ? str.substr(0, prec) : str; };
      switch (conv) {
        case 's': {
          add(pad(cut(next_arg().value_or(""))));
          break;
        }
        case 'b': {
          std::string str;
          if (!decode_escapes(next_arg().value_or(""), kPrintfArgumentEscapes, str)) stop = true;
          add(pad(cut(str)));
          break;
        }
        case 'q': add(pad(backslash_quote(next_arg().value_or("")))); break;
        case 'c': {
          std::string str = next_arg().value_or("");
          add(pad(str.empty() ? std::string() : str.substr(0, 1)));
          break;
        }
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
          auto arg = next_arg();
          std::int64_t v = 0;
          if (arg && !parse_number_arg(*arg, v, conv != 'd' && conv != 'i')) {
            err(io, "printf: " + *arg + ": invalid number");
            status = 1;
          }
          // the C library formats the number; a long precision is zeros in front of its digits
          const std::uint64_t digits_prec = has_prec ? prec : 0;
          std::string spec = "%" + cflags + (has_prec && prec <= 4096 ? "." + std::to_string(prec) : "") + "ll" +
                             (conv == 'i' ? 'd' : conv);
          std::string body = conv == 'd' || conv == 'i' ? format_c(spec, static_cast<long long>(v))
                                                        : format_c(spec, static_cast<unsigned long long>(v));
          if (digits_prec > 4096) {
            std::size_t at = body.find_first_of("0123456789");
            if (at != std::string::npos && (conv == 'x' || conv == 'X') && body.compare(at, 2, conv == 'x' ? "0x" : "0X") == 0)
              at += 2;
            std::size_t have = at == std::string::npos ? 0 : body.size() - at;
            if (v == 0 && have == 1) body.erase(at), have = 0;  // a zero with a precision shows only zeros
            if (have < digits_prec) body.insert(at == std::string::npos ? body.size() : at, digits_prec - have, '0');
          }
          // '0' is ignored when a precision is given
          add(pad_field(std::move(body), width, left, flags.find('0') != std::string::npos && !has_prec));
          break;
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
          auto arg = next_arg();
          long double v = 0;
          if (arg && !parse_float_arg(*arg, v)) {
            err(io, "printf: " + *arg + ": invalid number");
            status = 1;
          }
          // bash formats long doubles. Digits past what a long double holds exactly are zeros:
          // a precision beyond them is the formatted number followed by zeros.
          const std::uint64_t exact = conv == 'a' || conv == 'A' ? 64 : 20000;
          std::uint64_t extra = has_prec && prec > exact ? prec - exact : 0;
          std::string spec = "%" + cflags + (has_prec ? "." + std::to_string(std::min(prec, exact)) : "") + "L" + conv;
          std::string body = format_c(spec, v);
          if (extra > 0 && std::isfinite(v) && conv != 'g' && conv != 'G') {
            std::size_t at = body.find_first_of("eEpP");
            body.insert(at == std::string::npos ? body.size() : at, extra, '0');
          }
          add(pad_field(std::move(body), width, left, flags.find('0') != std::string::npos));
          break;
        }
        case '(': {
          // %(fmt)T: the argument (seconds since the epoch; none or -1: now) formatted with
          // strftime in the zone of the exported TZ (UTC without one)
          std::size_t e = fmt.find(")T", j);
          if (e == std::string::npos) {
            err(io, "printf: `(': invalid format character");
            status = 1;
            stop = true;
            break;
          }
          std::string tfmt = fmt.substr(j + 1, e - j - 1);
          k = e + 1;
          auto arg = next_arg();
          std::int64_t when = 0;
          if (arg && !arg->empty() && !parse_number_arg(*arg, when)) {
            err(io, "printf: " + *arg + ": invalid number");
            status = 1;
          }
          if (!arg || arg->empty() || when == -1 || when == -2)
            when = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
          std::string tz;
          if (const Var* v = find_var("TZ"); v && v->exported && v->has_value) tz = v->value;
          std::string s = format_time(tfmt, when, tz);
          if (s.size() >= 128) s.clear();  // bash's buffer holds 127 bytes
          add(pad(cut(s)));
          break;
        }
        default:
          err(io, std::string("printf: `") + conv + "': invalid format character");
          status = 1;
          stop = true;
      }
    }
    if (ai == consumed_before) break;
  } while (ai < args.size() && !stop);
  if (!var.empty()) {
    // a variable holds no NUL byte: the value ends at the first, as bash's C strings do
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    auto lb = var.find('[');
    if (lb != std::string::npos && (var.back() != ']' || !valid_shell_name(var.substr(0, lb)))) {
      err(io, "printf: `" + var + "': not a valid identifier");
      co_return 2;
    }
    if (lb != std::string::npos) {
      ast::Assignment as;
      as.name = var.substr(0, lb);
      auto w = parse_word_text(var.substr(lb + 1, var.size() - lb - 2));
      if (w) as.index = std::make_shared<ast::Word>(*w);
      ast::WordPart part;
      part.kind = ast::WordPart::Kind::SingleQuoted;
      part.text = std::move(out);
      as.value.parts.push_back(std::move(part));
      if (!co_await assign(as, io, false, false, false)) co_return 1;
    } else if (!valid_shell_name(var)) {
      err(io, "printf: `" + var + "': not a valid identifier");
      co_return 2;
    } else if (!set_var(var, std::move(out), &io)) {
      co_return 1;
    }
  } else {
    io.out().write(out);
  }
  co_return status;
}

// ---------- read / mapfile ----------

Task Shell::b_read(Args& a, Io& io) {
  bool raw = false;
  std::string array, prompt;
  char delim = '\n';
  bool delim_set = false;
  std::int64_t nchars = -1;
  bool exact = false;
  bool timeout_zero = false;
  int fd = 0;
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    const std::string& s = a[i];
    for (std::size_t k = 1; k < s.size(); ++k) {
      char c = s[k];
      auto optarg = [&]() -> std::optional<std::string> {
        if (k + 1 < s.size()) {
          std::string v = s.substr(k + 1);
          k = s.size();
          return v;
        }
        if (i + 1 < a.size()) {
          k = s.size();
          return a[++i];
        }
        return std::nullopt;
      };
      if (c == 'r') raw = true;
      else if (c == 's' || c == 'e') {
      } else if (c == 'a' || c == 'd' || c == 'n' || c == 'N' || c == 'p' || c == 't' || c == 'u') {
        auto v = optarg();
        if (!v) {
          err(io, std::string("read: -") + c + ": option requires an argument");
          co_return 2;
        }
        if (c == 'a') array = *v;
        else if (c == 'd') {
          delim = v->empty() ? '\0' : (*v)[0];
          delim_set = true;
        } else if (c == 'n' || c == 'N') {
          bool ok = false;
          nchars = parse_int_prefix(*v, &ok);
          if (!ok) {
            err(io, "read: " + *v + ": invalid number");
            co_return 1;
          }
          exact = c == 'N';
        } else if (c == 'p') prompt = *v;
        else if (c == 't') {
          // input is always available at once; -t 0 only asks whether it is
          bool zero = !v->empty() && v->find_first_not_of("0.") == std::string::npos;
          if (zero) timeout_zero = true;
        }
        else if (c == 'u') {
          bool ok = false;
          fd = static_cast<int>(parse_int_prefix(*v, &ok));
          if (!ok || fd < 0 || fd > Io::kMaxFd) {
            err(io, "read: " + *v + ": invalid file descriptor specification");
            co_return 1;
          }
        }
      } else {
        err(io, "read: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  (void)delim_set;
  std::vector<std::string> names(a.begin() + static_cast<long>(i), a.end());
  for (auto& n : names) {
    // NAME or an element NAME[SUBSCRIPT]
    const auto lb = n.find('[');
    const bool element = lb != std::string::npos && lb > 0 && n.size() > lb + 2 && n.back() == ']' &&
                         valid_shell_name(std::string_view(n).substr(0, lb));
    if (!element && !valid_shell_name(n)) {
      err(io, "read: `" + n + "': not a valid identifier");
      co_return 1;
    }
  }
  // the prompt is shown only when the input is a terminal, which it never is here
  (void)prompt;
  const FdSlot* slot = fd >= 0 && fd <= Io::kMaxFd ? io.find(fd) : nullptr;
  std::shared_ptr<Input> in = slot ? slot->in : nullptr;
  if (!in) {
    err(io, "read: " + std::to_string(fd) + ": invalid file descriptor: Bad file descriptor");
    co_return 1;
  }
  if (timeout_zero) co_return 0;
  if (in->read_error) {
    err(io, "read: read error: " + std::to_string(fd) + ": " + io_error_strerror(*in->read_error));
    co_return 1;
  }
  in->own();
  std::string line;
  std::vector<bool> escaped;  // per byte of `line`: protected from splitting
  bool got_delim = false;
  std::size_t count = 0;
  // -n and -N count characters: the continuation bytes of a UTF-8 character come along
  const bool utf8 = nchars >= 0 && utf8_locale();
  auto take_rest_of_char = [&](char lead, bool esc) {
    if (!utf8 || (static_cast<unsigned char>(lead) & 0xC0) != 0xC0) return;
    while (in->pos < in->data.size() && (static_cast<unsigned char>(in->data[in->pos]) & 0xC0) == 0x80) {
      line += in->data[in->pos++];
      escaped.push_back(esc);
    }
  };
  // a pipe's input arrives while its writer runs: read waits for more where it ran out
  for (;;) {
    if (nchars >= 0 && static_cast<std::int64_t>(count) >= nchars) break;
    if (in->pos >= in->data.size()) {
      if (!in->pipe) break;
      const bool got = co_await pull_input(*in);
      in->own();
      if (!got) break;
      continue;
    }
    char c = in->data[in->pos++];
    if (nchars >= 0 && !exact && c == delim) {
      got_delim = true;
      break;
    }
    if (nchars < 0 && c == delim) {
      got_delim = true;
      break;
    }
    if (c == '\0') continue;  // a NUL that does not end the line is dropped, as bash drops it
    if (!raw && c == '\\' && !exact) {
      if (in->pos >= in->data.size() && in->pipe) {
        co_await pull_input(*in);  // the escaped byte, or the end
        in->own();
      }
      if (in->pos >= in->data.size()) break;
      char n = in->data[in->pos++];
      if (n == '\n') continue;
      line += n;
      escaped.push_back(true);
      take_rest_of_char(n, true);
      ++count;
      if (nchars >= 0 && static_cast<std::int64_t>(count) >= nchars) break;
      continue;
    }
    line += c;
    escaped.push_back(false);
    take_rest_of_char(c, false);
    ++count;
    if (nchars >= 0 && static_cast<std::int64_t>(count) >= nchars) {
      got_delim = true;
      break;
    }
  }
  bool eof_fail = !got_delim && !(nchars >= 0 && static_cast<std::int64_t>(count) >= nchars);
  if (nchars == 0) eof_fail = false;
  std::string ifs_chars = ifs();
  auto is_ifs = [&](std::size_t k) { return !escaped[k] && ifs_chars.find(line[k]) != std::string::npos; };
  auto is_ws = [&](std::size_t k) {
    char c = line[k];
    return is_ifs(k) && (c == ' ' || c == '\t' || c == '\n');
  };
  if (!array.empty() || names.size() != 1 || true) {
    // split into fields
    std::vector<std::string> fields;
    std::size_t k = 0, n = line.size();
    std::size_t want = array.empty() ? std::max<std::size_t>(names.size(), 1) : SIZE_MAX;
    bool reply = names.empty() && array.empty();
    if (exact && !reply && array.empty()) {
      // -N: no splitting, the whole text goes to the first name
      for (std::size_t q = 0; q < names.size(); ++q)
        if (!set_var(names[q], q == 0 ? line : "", &io)) co_return 1;
      co_return eof_fail ? 1 : 0;
    }
    if (reply) {
      if (!set_var("REPLY", line, &io)) co_return 1;
      co_return eof_fail ? 1 : 0;
    }
    while (k < n && is_ws(k)) ++k;
    while (k < n) {
      if (fields.size() + 1 == want) {
        // the rest of the line, without trailing IFS whitespace
        std::size_t e = n;
        while (e > k && is_ws(e - 1)) --e;
        std::string rest = line.substr(k, e - k);
        // a single trailing non-whitespace IFS char is removed when nothing follows it
        if (e > k && is_ifs(e - 1) && !is_ws(e - 1)) {
          bool only = true;
          for (std::size_t q = k; q + 1 < e; ++q)
            if (is_ifs(q) && !is_ws(q)) only = false;
          if (only) rest.pop_back();
        }
        fields.push_back(rest);
        k = n;
        break;
      }
      std::size_t s = k;
      while (k < n && !is_ifs(k)) ++k;
      fields.push_back(line.substr(s, k - s));
      // consume one delimiter: whitespace, at most one non-ws char, whitespace
      while (k < n && is_ws(k)) ++k;
      if (k < n && is_ifs(k) && !is_ws(k)) {
        ++k;
        while (k < n && is_ws(k)) ++k;
      }
    }
    if (!array.empty()) {
      Var& v = var_for_write(array, false);
      if (v.readonly) {
        err(io, array + ": readonly variable");
        co_return 1;
      }
      v.type = Var::Type::Indexed;
      v.arr.clear();
      v.has_value = true;
      for (std::size_t q = 0; q < fields.size(); ++q) {
        hold_value(kEntryBytes + fields[q].size());
        v.arr[static_cast<std::int64_t>(q)] = fields[q];
      }
    } else {
      for (std::size_t q = 0; q < names.size(); ++q)
        if (!set_var(names[q], q < fields.size() ? fields[q] : "", &io)) co_return 1;
    }
  }
  co_return eof_fail ? 1 : 0;
}

Task Shell::b_mapfile(Args& a, Io& io) {
  bool strip = false;
  char delim = '\n';
  std::int64_t max = 0, skip = 0;
  std::string name = "MAPFILE";
  int from_fd = 0;
  std::optional<std::int64_t> origin;  // -O: the lines are stored from there on, the array kept
  const std::string& me = a[0];        // mapfile or readarray, as bash names it in its messages
  auto usage = [&](const std::string& message) {
    err(io, me + ": " + message);
    io.err().write(me + ": usage: " + me +
                   " [-d delim] [-n count] [-O origin] [-s count] [-t] [-u fd] [-C callback] [-c quantum] [array]\n");
  };
  // Options as bash's builtins read them: clusters (-tn 2), values attached (-d, -O5) or in the next
  // word (an empty one too: -d '' reads up to NUL bytes), "--" ending them.
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    const std::string& s = a[i];
    for (std::size_t k = 1; k < s.size(); ++k) {
      const char c = s[k];
      if (c == 't') {
        strip = true;
        continue;
      }
      if (std::string_view("dnOsuCc").find(c) == std::string_view::npos) {
        usage("-" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
      std::string v;
      if (k + 1 < s.size()) {
        v = s.substr(k + 1);
      } else if (i + 1 < a.size()) {
        v = a[++i];
      } else {
        usage("-" + std::string(1, c) + ": option requires an argument");
        co_return 2;
      }
      k = s.size();
      bool ok = false;
      if (c == 'd') {
        delim = v.empty() ? '\0' : v[0];
      } else if (c == 'n' || c == 's') {
        const std::int64_t n = parse_int_prefix(v, &ok);
        if (!ok || n < 0) {
          err(io, me + ": " + v + ": invalid line count");
          co_return 1;
        }
        (c == 'n' ? max : skip) = n;
      } else if (c == 'O') {
        origin = parse_int_prefix(v, &ok);
        if (!ok || origin < 0) {
          err(io, me + ": " + v + ": invalid array origin");
          co_return 1;
        }
      } else if (c == 'u') {
        const std::int64_t fd = parse_int_prefix(v, &ok);
        if (!ok || fd < 0 || fd > Io::kMaxFd) {
          err(io, me + ": " + v + ": invalid file descriptor specification");
          co_return 1;
        }
        if (!io.find(static_cast<int>(fd)) || !io.find(static_cast<int>(fd))->in) {
          err(io, me + ": " + v + ": invalid file descriptor: Bad file descriptor");
          co_return 1;
        }
        from_fd = static_cast<int>(fd);
      } else if (c == 'c') {
        const std::int64_t n = parse_int_prefix(v, &ok);
        if (!ok || n <= 0) {
          err(io, me + ": " + v + ": invalid callback quantum");
          co_return 1;
        }
      }
    }
  }
  // the first name is the array; bash ignores the words after it
  if (i < a.size()) name = a[i];
  if (!valid_shell_name(name)) {
    err(io, me + ": `" + name + "': not a valid identifier");
    co_return 1;
  }
  std::shared_ptr<Input> in = io.find(from_fd)->in;
  if (in->pipe) co_await gather_input(*in);
  in->own();
  if (const Var* ro = find_var(resolve_nameref(name)); ro && ro->readonly) {
    err(io, name + ": readonly variable");
    co_return 1;
  }
  Var& v = var_for_write(name, false);
  if (!origin || v.type != Var::Type::Indexed) {
    if (v.type != Var::Type::Indexed && v.has_value && origin) {
      // a string value becomes element 0, as for any array assignment
      v.arr.clear();
      v.arr[0] = v.value;
    } else {
      v.arr.clear();
    }
  }
  v.type = Var::Type::Indexed;
  v.has_value = true;
  std::int64_t idx = origin.value_or(0), seen = 0;
  const std::int64_t first = idx;
  while (in && in->pos < in->data.size()) {
    std::size_t e = in->data.find(delim, in->pos);
    std::string line;
    if (e == std::string::npos) {
      line = in->data.substr(in->pos);
      in->pos = in->data.size();
    } else {
      line = in->data.substr(in->pos, e - in->pos + (strip ? 0 : 1));
      in->pos = e + 1;
    }
    if (seen++ < skip) continue;
    check_deadline();
    // an element holds no NUL byte (the delimiter of -d '' included): it ends at the first
    if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    hold_value(kEntryBytes + line.size());
    v.arr[idx++] = line;
    if (max > 0 && idx - first >= max) break;
  }
  co_return 0;
}

}  // namespace kivo::shell
