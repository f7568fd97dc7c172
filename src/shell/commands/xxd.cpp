// xxd: hex dumps (the plain, grouped, bits and C-include forms) and back (-r, -r -p).
#include <functional>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/stop.hpp"

namespace kivo::shell::commands {

namespace {

// Unset optionals let dump pick per-layout defaults. Parsing keeps cols within 0..256 and group
// and length non-negative. Seek alone may be negative, counting back from the end.
struct XxdOptions {
  bool plain = false, reverse = false, include = false, bits = false, upper = false, decimal = false;
  std::optional<long long> cols, group, length, seek;
};

// Returns 0..15, or -1 for any non-hex character. In plain mode undump skips on -1; in line mode
// it stops there.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_byte(unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// The layout is chosen in order: plain wins over include, and include over the grouped dump. base
// only shifts the printed offsets, never which bytes are read.
std::string dump(std::string_view data, std::uint64_t base, const XxdOptions& o, const std::string& name,
                 textproc::StopCheck& stop) {
  std::string out;
  if (o.plain) {
    // Plain defaults to 30 bytes per line. With cols 0 the only newline is after the last byte.
    // Example: 31 bytes at cols 30 give 60 hex characters, a newline, 2 more, and a newline.
    const std::size_t cols = static_cast<std::size_t>(o.cols.value_or(30));
    // Stop is polled per byte, so a stopped dump can end without its final newline.
    for (std::size_t i = 0; i < data.size() && !stop.tick(); ++i) {
      out += hex_byte(static_cast<unsigned char>(data[i]), o.upper);
      if ((cols && (i + 1) % cols == 0) || i + 1 == data.size()) out += '\n';
    }
    return out;
  }
  if (o.include) {
    std::size_t cols = static_cast<std::size_t>(o.cols.value_or(12));
    // In include mode -c 0 falls back to 12 so that i % cols never divides by zero.
    if (cols == 0) cols = 12;
    std::string var = name;
    // Non-alphanumeric characters become '_' and a leading digit gets "__". Example: "1.bin"
    // becomes "__1_bin".
    for (char& c : var)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // The array header and the _len line appear only for a named input; stdin yields just the byte
    // list.
    if (!name.empty()) {
      if (!var.empty() && std::isdigit(static_cast<unsigned char>(var[0]))) var = "__" + var;
      out += "unsigned char " + var + "[] = {\n";
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i % cols == 0) out += "  ";
      out += (o.upper ? "0X" : "0x") + hex_byte(static_cast<unsigned char>(data[i]), o.upper);
      // Separators go between items, never after the last; every cols-th item ends its row.
      if (i + 1 < data.size()) out += (i + 1) % cols == 0 ? ",\n" : ", ";
    }
    if (!data.empty()) out += '\n';
    if (!name.empty()) out += "};\nunsigned int " + var + "_len = " + std::to_string(data.size()) + ";\n";
    return out;
  }
  std::size_t cols = static_cast<std::size_t>(o.cols.value_or(0));
  if (cols == 0) cols = o.bits ? 6 : 16;  // -c 0 keeps the default
  // Example: default hex gives cols 16, group 2, unit 2, so 8 groups and area 16*2+7 = 39. Bits
  // mode gives cols 6, group 1, unit 8, so area 48+5 = 53. Group 0 means no spaces and adds
  // nothing to area.
  const std::size_t group = static_cast<std::size_t>(o.group.value_or(o.bits ? 1 : 2));
  const std::size_t unit = o.bits ? 8 : 2;  // characters per byte
  const std::size_t groups = group ? (cols + group - 1) / group : 1;
  const std::size_t area = cols * unit + (group ? groups - 1 : 0);
  // Stop is charged cols units per line instead of once per byte.
  for (std::size_t off = 0; off < data.size() && !stop.tick(cols); off += cols) {
    char head[32];
    std::snprintf(head, sizeof head, o.decimal ? "%08llu: " : "%08llx: ", static_cast<unsigned long long>(base + off));
    std::string line = head;
    std::string hex;
    std::string_view chunk = data.substr(off, cols);
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      if (k > 0 && group && k % group == 0) hex += ' ';
      auto b = static_cast<unsigned char>(chunk[k]);
      if (o.bits) {
        for (int bit = 7; bit >= 0; --bit) hex += (b >> bit) & 1 ? '1' : '0';
      } else {
        hex += hex_byte(b, o.upper);
      }
    }
    // Pads a short last line to the full width so its text column lines up with the lines above.
    hex.append(area - std::min(area, hex.size()), ' ');
    line += hex + "  ";
    // Only 0x20..0x7e print as themselves. On a signed char, bytes at 0x80 and above are negative
    // and also become '.'.
    for (char c : chunk) line += c >= 0x20 && c < 0x7f ? c : '.';
    out += line + "\n";
  }
  return out;
}

// xxd -r: the bytes of a dump; each line's offset places its bytes (gaps filled with zeros).
// `room(bytes)` is asked before a line's offset grows the output past 1 MiB of zeros.
std::string undump(std::string_view text, bool plain, const std::function<bool(std::uint64_t)>& room) {
  std::string out;
  // Plain mode pairs hex digits anywhere in the text and ignores everything else, even between the
  // two digits of a pair. A trailing odd digit is dropped.
  if (plain) {
    int high = -1;
    for (char c : text) {
      int v = hex_value(c);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high * 16 + v);
        high = -1;
      }
    }
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint64_t offset = 0;
    // The text before the first colon must be non-empty and all hex. Otherwise, or if it exceeds
    // 2^30, the whole line is ignored.
    bool ok = colon > 0;
    for (char c : line.substr(0, colon)) {
      int v = hex_value(c);
      if (v < 0) ok = false;
      else offset = offset * 16 + static_cast<std::uint64_t>(v);
    }
    if (!ok || offset > (1ull << 30)) continue;
    std::string bytes;
    std::size_t i = colon + 1;
    int high = -1;
    int spaces = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == ' ') {
        // Two spaces in a row, with no half byte pending and at least one byte read, mark the
        // ASCII column. In "00000000: 4142 4344  ABCD" this stops before "ABCD".
        if (++spaces >= 2 && high < 0 && !bytes.empty()) break;  // the text column begins
        continue;
      }
      spaces = 0;
      int v = hex_value(c);
      if (v < 0) break;
      if (high < 0) {
        high = v;
      } else {
        bytes += static_cast<char>(high * 16 + v);
        high = -1;
      }
    }
    if (out.size() < offset) {
      // Zero-filling past 1 MiB needs room for offset plus this line's bytes. On refusal the
      // output built so far is returned.
      if (offset > (1u << 20) && !room(offset + bytes.size())) return out;
      out.resize(offset, '\0');
    }
    // Overwrites existing bytes from offset and appends whatever runs past the end. A later line
    // with a lower offset therefore replaces earlier data.
    out.replace(offset, std::min(bytes.size(), out.size() - offset), bytes);
  }
  return out;
}

}  // namespace

// Parses options up to the first operand, reads infile or stdin, then either reverts or dumps. The
// result goes to outfile or to the command's output. It returns 1 for usage errors, 2 when reading
// fails and 3 when writing fails.
asio::awaitable<int> xxd(CommandContext& ctx) {
  // xxd's own option style: single dashes, values attached or separate, long spellings too
  XxdOptions o;
  std::vector<std::string> operands;
  auto fail = [&](const std::string& message) {
    ctx.eprint("xxd: " + message + "\n");
    return 1;
  };
  for (std::size_t i = 1; i < ctx.args.size(); ++i) {
    std::string a = ctx.args[i];
    // A lone "-" and everything after the first operand are operands.
    if (a.size() < 2 || a[0] != '-' || !operands.empty()) {
      operands.push_back(a);
      continue;
    }
    // "--cols" is reduced to "-cols", so both spellings match the same tests.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    auto number = [&](std::string_view flag, std::optional<long long>& into) -> bool {
      // A value attached to the flag ("-c8") is used as is; otherwise the next argument is
      // consumed. Base 0 accepts "0x10" as hex and a leading 0 as octal.
      std::string v = a.size() > flag.size() + 1 ? a.substr(flag.size() + 1) : (i + 1 < ctx.args.size() ? ctx.args[++i] : "");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 0);
      if (v.empty() || *end != '\0') return false;
      into = n;
      return true;
    };
    if (a == "-p" || a == "-ps" || a == "-postscript" || a == "-plain") o.plain = true;
    else if (a == "-r" || a == "-revert") o.reverse = true;
    else if (a == "-i" || a == "-include") o.include = true;
    else if (a == "-b" || a == "-bits") o.bits = true;
    else if (a == "-u") o.upper = true;
    else if (a == "-d") o.decimal = true;
    else if (a.rfind("-c", 0) == 0 || a.rfind("-cols", 0) == 0) {
      if (!number(a.rfind("-cols", 0) == 0 ? "cols" : "c", o.cols) || *o.cols < 0 || *o.cols > 256)
        co_return fail("invalid number of columns (max. 256).");
    } else if (a.rfind("-g", 0) == 0 || a.rfind("-groupsize", 0) == 0) {
      if (!number(a.rfind("-groupsize", 0) == 0 ? "groupsize" : "g", o.group) || *o.group < 0)
        co_return fail("invalid group size");
    } else if (a.rfind("-l", 0) == 0 || a.rfind("-len", 0) == 0) {
      if (!number(a.rfind("-len", 0) == 0 ? "len" : "l", o.length) || *o.length < 0) co_return fail("invalid length");
    } else if (a.rfind("-s", 0) == 0 || a.rfind("-seek", 0) == 0) {
      if (!number(a.rfind("-seek", 0) == 0 ? "seek" : "s", o.seek)) co_return fail("invalid seek offset");
    } else {
      ctx.eprint("Usage:\n       xxd [options] [infile [outfile]]\n    or\n       xxd -r [-s [-]offset] [-c cols] "
                 "[-ps] [infile [outfile]]\n");
      co_return 1;
    }
  }
  if (operands.size() > 2) {
    ctx.eprint("Usage:\n       xxd [options] [infile [outfile]]\n");
    co_return 1;
  }
  // A missing input operand or "-" both mean stdin, shown as "-" in error messages.
  const std::string input = operands.empty() || operands[0] == "-" ? "-" : operands[0];
  auto c = co_await read_operand(ctx, input);
  if (!c) {
    ctx.eprint("xxd: " + input + ": " + io_error_text(c.error()) + "\n");
    co_return 2;
  }
  std::string out;
  if (o.reverse) {
    // Reverting uses only the plain flag; seek, length and cols play no part here.
    out = undump(c->view(), o.plain, [&ctx](std::uint64_t bytes) { return ctx.can_hold_output(bytes); });
  } else {
    std::string_view data = c->view();
    std::uint64_t base = 0;
    if (o.seek) {
      long long s = *o.seek;
      // Example: with 100 bytes, -s -10 starts at 90 and -s 200 starts at 100, leaving nothing.
      // Offsets then continue from start.
      std::uint64_t start = s >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(s), data.size())
                                   : data.size() - std::min<std::uint64_t>(static_cast<std::uint64_t>(-s), data.size());
      data.remove_prefix(start);
      base = start;
    }
    if (o.length) data = data.substr(0, static_cast<std::size_t>(*o.length));
    textproc::StopCheck stop(ctx.should_stop);
    // The include form takes its variable name from the input path, and from nothing for stdin.
    out = dump(data, base, o, input == "-" ? std::string() : input, stop);
  }
  if (operands.size() == 2 && operands[1] != "-") {
    auto r = co_await write_operand(ctx, operands[1], std::move(out), false);
    if (!r) {
      ctx.eprint("xxd: " + operands[1] + ": " + io_error_text(r.error()) + "\n");
      co_return 3;
    }
    co_return 0;
  }
  emit(ctx, out);
  co_return 0;
}

}  // namespace kivo::shell::commands
