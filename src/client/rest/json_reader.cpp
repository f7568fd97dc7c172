/*
 * Implements a cursor-based JSON reader over borrowed text, where `index_` is the only moving
 * state shared by every scanner and helper. Public reads (`read_value`, `read_string`, `read_bool`
 * and the container helpers) skip white space with `peek_ws`, branch on the next byte and delegate
 * to private scanners for strings, numbers, hex escapes and literal words. Errors get a 1-based
 * line and byte column, computed from a byte index only when a failure is built. Every container
 * read must pair `enter` with `leave` so the depth budget is restored, and `end` is called last to
 * reject anything after the top-level value.
 */
#include "client/rest/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text/utf8_codec.hpp"

namespace kivo::client::rest {

namespace {

// Only these four JSON white-space bytes are skipped; form feed or vertical tab reach the grammar
// and fail as unexpected bytes.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so the -1 end marker from `peek_ws` can be tested directly; it is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Debug form of a text: double quotes, backslash escapes for quotes, backslashes and control bytes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip text of a double, shaped for messages. For example, 1e300 prints as "1e300"
// after the '+' is dropped, and 3.0 prints as "3.0".
std::string float_text(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  // The set covers the decimal point, an exponent, and the letters of "inf" and "nan". So only
  // plain integral output such as "3" gets ".0" appended.
  if (s.find_first_of(".eninf") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Recursive conversion. Object entries are assigned by key, so a later duplicate overwrites an
// earlier one.
nlohmann::json JsonValue::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Unsigned: return unsigned_value;
    case Kind::Signed: return signed_value;
    case Kind::Float: return float_value;
    case Kind::String: return string;
    case Kind::Array: {
      auto arr = nlohmann::json::array();
      for (const auto& item : items) arr.push_back(item.to_json());
      return arr;
    }
    case Kind::Object: {
      auto obj = nlohmann::json::object();
      for (const auto& [k, v] : entries) obj[k] = v.to_json();
      return obj;
    }
  }
  // Reached only for a kind value outside the enumeration.
  return nullptr;
}

JsonError missing_field(std::string_view key) { return JsonError{"missing field `" + std::string(key) + "`"}; }
JsonError duplicate_field(std::string_view key) { return JsonError{"duplicate field `" + std::string(key) + "`"}; }
JsonError invalid_length(std::size_t count, std::string_view expected) {
  return JsonError{"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

std::pair<std::size_t, std::size_t> JsonReader::position_of(std::size_t index) const {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

JsonValue::JsonValue() noexcept = default;

JsonError JsonReader::peek_error(std::string message) const {
  auto [line, column] = position_of(std::min(text_.size(), index_ + 1));
  return JsonError{std::move(message), line, column};
}

JsonError JsonReader::position_error(std::string message) const {
  // After a byte has been eaten, `index_` already counts it, so this names the column of the last
  // byte consumed.
  auto [line, column] = position_of(index_);
  return JsonError{std::move(message), line, column};
}

JsonError JsonReader::fix_position(JsonError error) const {
  // Errors that already carry a line keep it. An inner container's location is therefore not
  // overwritten when the error passes through outer containers.
  if (error.line != 0) return error;
  return peek_error(std::move(error.message));
}

// The returned byte is not consumed; callers `eat()` once they accept it. The cast to unsigned
// char keeps bytes at or above 0x80 positive, so -1 only ever means end of text.
int JsonReader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  if (index_ == text_.size()) return -1;
  return static_cast<unsigned char>(text_[index_]);
}

// Starting from 128, refusal happens once the count reaches 1. So at most 127 containers can be
// open at once, and each successful call needs exactly one `leave`.
bool JsonReader::enter() {
  if (remaining_depth_ <= 1) return false;
  --remaining_depth_;
  return true;
}

// Called after the first letter has been eaten. Only the listed bytes are compared: "nul" at the
// end fails with EOF, and "nulx" fails at the 'x'. In "nullx" the 'x' is left for the caller.
JsonResult<void> JsonReader::scan_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a value"));
    char next = text_[index_++];
    if (next != expected) return platform::Unexpected(position_error("expected ident"));
  }
  return {};
}

JsonResult<std::uint16_t> JsonReader::scan_hex4() {
  std::uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a string"));
    char c = text_[index_++];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return platform::Unexpected(position_error("invalid escape"));
    // Accumulates digits in either case. Four hex digits peak at 0xFFFF, so nothing is lost; for
    // example, "00e9" gives 0xE9.
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

// Starts just after the opening quote and consumes the closing quote. Unescaped bytes at or above
// 0x20, including UTF-8 sequences, are copied unchanged.
JsonResult<std::string> JsonReader::scan_string() {
  std::string out;
  while (true) {
    if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[index_++]);
    if (c == '"') return out;
    // Raw control bytes must be escaped, so a literal newline inside a string fails here.
    if (c < 0x20) return platform::Unexpected(position_error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a string"));
    char e = text_[index_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = scan_hex4();
        if (!first) return platform::Unexpected(std::move(first).error());
        std::uint32_t cp = *first;
        // A low-surrogate unit is refused when it appears without a preceding high one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return platform::Unexpected(position_error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            if (index_ + 1 >= text_.size()) return platform::Unexpected(position_error("EOF while parsing a string"));
            return platform::Unexpected(position_error("unexpected end of hex escape"));
          }
          index_ += 2;
          auto second = scan_hex4();
          if (!second) return platform::Unexpected(std::move(second).error());
          if (*second < 0xDC00 || *second > 0xDFFF)
            return platform::Unexpected(position_error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        platform::encode_utf8(cp, out);
        break;
      }
      default:
        return platform::Unexpected(position_error("invalid escape"));
    }
  }
}

// The grammar of a JSON number; integers that fit are kept exact, the rest become floats.
JsonResult<JsonValue> JsonReader::scan_number(bool negative) {
  // The caller has already eaten any '-' and passes it as `negative`. So `start`, and the digits
  // slice, never include the sign.
  std::size_t start = index_;
  if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a value"));
  char first = text_[index_++];
  // A leading zero may only be followed by a fraction, an exponent or the end of the number: "01"
  // fails at the '1'.
  if (first == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) return platform::Unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return platform::Unexpected(position_error("invalid number"));
  }
  bool is_float = false;
  bool negative_exponent = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (index_ == text_.size()) return platform::Unexpected(peek_error("EOF while parsing a value"));
    // A fraction needs at least one digit, so both "1." and "1.e5" fail.
    if (!is_digit(text_[index_])) return platform::Unexpected(peek_error("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    // The exponent sign is remembered to tell underflow from overflow below.
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
      negative_exponent = text_[index_] == '-';
      ++index_;
    }
    if (index_ == text_.size()) return platform::Unexpected(position_error("EOF while parsing a value"));
    // An exponent needs a digit, so "1e" and "1e+" fail.
    if (!is_digit(text_[index_++])) return platform::Unexpected(position_error("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  std::string_view digits = text_.substr(start, index_ - start);
  JsonValue v;
  // Integers that exceed 2^64-1 make `from_chars` fail, so they fall through to the float path.
  // For example, 18446744073709551616 becomes a Float.
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_value = magnitude;
        return v;
      }
      // "-0" has magnitude 0 and skips this branch, so it becomes Float -0.0. A magnitude of
      // exactly 2^63 maps to the int64 minimum, because negating it as int64 would overflow.
      // -9223372036854775809 becomes a Float.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        v.kind = JsonValue::Kind::Signed;
        v.signed_value = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(magnitude);
        return v;
      }
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `from_chars` reports out-of-range for both overflow and underflow, and the exponent sign
  // separates them. "1e-400" reads as 0 while "1e400" fails.
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return platform::Unexpected(position_error("number out of range"));
    value = 0;  // underflow reads as zero
  } else if (ec != std::errc() || std::isinf(value)) {
    return platform::Unexpected(position_error("number out of range"));
  }
  v.kind = JsonValue::Kind::Float;
  // The sign is applied here because the parsed slice excludes the '-'.
  v.float_value = negative ? -value : value;
  return v;
}

// Consumes a scalar so the message can quote it. For example, reading "x" where a boolean is
// expected gives: invalid type: string "x", expected a boolean. Containers are not consumed and
// are named only as sequence or map. A malformed scalar returns its own parse error instead.
JsonError JsonReader::invalid_type(std::string_view expected) {
  auto make = [&](std::string found) {
    return JsonError{"invalid type: " + found + ", expected " + std::string(expected)};
  };
  int c = peek_ws();
  JsonError err;
  switch (c) {
    case 'n':
      eat();
      if (auto r = scan_ident("ull"); !r) return std::move(r).error();
      err = make("null");
      break;
    case 't':
      eat();
      if (auto r = scan_ident("rue"); !r) return std::move(r).error();
      err = make("boolean `true`");
      break;
    case 'f':
      eat();
      if (auto r = scan_ident("alse"); !r) return std::move(r).error();
      err = make("boolean `false`");
      break;
    case '"': {
      eat();
      auto s = scan_string();
      if (!s) return std::move(s).error();
      err = make("string " + debug_quoted(*s));
      break;
    }
    case '[': err = make("sequence"); break;
    case '{': err = make("map"); break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto n = scan_number(c == '-');
        if (!n) return std::move(n).error();
        // Integers print exactly. Floats go through `float_text`, so 1.0 prints as "floating point
        // `1.0`".
        if (n->kind == JsonValue::Kind::Unsigned) err = make("integer `" + std::to_string(n->unsigned_value) + "`");
        else if (n->kind == JsonValue::Kind::Signed) err = make("integer `" + std::to_string(n->signed_value) + "`");
        else err = make("floating point `" + float_text(n->float_value) + "`");
        break;
      }
      // Bytes that cannot start a value, such as a stray '}' or the end of the text, are reported
      // as expected value rather than invalid type.
      return peek_error("expected value");
  }
  // `make` built the message without a position. The error is placed at the byte after the
  // consumed scalar, or at the last byte when the text ends there.
  return fix_position(std::move(err));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  int c = peek_ws();
  // At the end of the text the failure is EOF, not an invalid type.
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a value"));
  if (c != '"') return platform::Unexpected(invalid_type(expected));
  eat();
  return scan_string();
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a value"));
  if (c == 't' || c == 'f') {
    eat();
    if (auto r = scan_ident(c == 't' ? "rue" : "alse"); !r) return platform::Unexpected(std::move(r).error());
    return c == 't';
  }
  return platform::Unexpected(invalid_type(expected));
}

// Only a leading 'n' is consumed. Any other byte stays for the next read, which lets optional
// fields try null first and then their real type. A word such as "nope" fails instead of returning
// false.
JsonResult<bool> JsonReader::read_null_if_present() {
  if (peek_ws() != 'n') return false;
  eat();
  if (auto r = scan_ident("ull"); !r) return platform::Unexpected(std::move(r).error());
  return true;
}

// `first` is owned by the caller, so the first element needs no comma. On true, the separator has
// been consumed and the element is still unread. At ']' it returns false without eating it,
// leaving that to `end_seq`. For example, "[1,]" fails as trailing comma and "[1 2]" as expected
// `,` or `]`.
JsonResult<bool> JsonReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return platform::Unexpected(peek_error("expected `,` or `]`"));
  eat();
  c = peek_ws();
  if (c == ']') return platform::Unexpected(peek_error("trailing comma"));
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a value"));
  return true;
}

// Also called after a fixed-length read has stopped early. There a further element fails as
// trailing characters, and a comma right before ']' fails as trailing comma.
JsonResult<void> JsonReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return platform::Unexpected(peek_error("trailing comma"));
    return platform::Unexpected(peek_error("trailing characters"));
  }
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a list"));
  return platform::Unexpected(peek_error("trailing characters"));
}

JsonResult<bool> JsonReader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing an object"));
  // A comma is accepted only before a later key. "{,"a":1}" reaches the key check with ',' and
  // fails as key must be a string.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return platform::Unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    eat();
    auto k = scan_string();
    if (!k) return platform::Unexpected(std::move(k).error());
    key = std::move(*k);
    return true;
  }
  // "{"a":1,}" gets here after eating the comma.
  if (c == '}') return platform::Unexpected(peek_error("trailing comma"));
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing a value"));
  return platform::Unexpected(peek_error("key must be a string"));
}

JsonResult<void> JsonReader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing an object"));
  return platform::Unexpected(peek_error("expected `:`"));
}

// Consumes the closing brace that `next_key` left in place.
JsonResult<void> JsonReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return platform::Unexpected(peek_error("trailing comma"));
  if (c == -1) return platform::Unexpected(peek_error("EOF while parsing an object"));
  return platform::Unexpected(peek_error("trailing characters"));
}

// Builds a generic tree. A null literal returns the default-constructed value, whose kind is
// already Null.
JsonResult<JsonValue> JsonReader::read_value() {
  int c = peek_ws();
  JsonValue v;
  switch (c) {
    case -1: return platform::Unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      eat();
      if (auto r = scan_ident("ull"); !r) return platform::Unexpected(std::move(r).error());
      return v;
    case 't':
    case 'f':
      eat();
      if (auto r = scan_ident(c == 't' ? "rue" : "alse"); !r) return platform::Unexpected(std::move(r).error());
      v.kind = JsonValue::Kind::Bool;
      v.boolean = c == 't';
      return v;
    case '"': {
      eat();
      auto s = scan_string();
      if (!s) return platform::Unexpected(std::move(s).error());
      v.kind = JsonValue::Kind::String;
      v.string = std::move(*s);
      return v;
    }
    case '[':
    case '{': {
      // The depth check comes before the bracket is eaten, so a recursion-limit error points at
      // the bracket itself.
      if (!enter()) return platform::Unexpected(peek_error("recursion limit exceeded"));
      eat();
      JsonResult<void> ret;
      bool first = true;
      if (c == '[') {
        v.kind = JsonValue::Kind::Array;
        while (true) {
          auto more = next_element(first);
          if (!more) {
            ret = platform::Unexpected(std::move(more).error());
            break;
          }
          if (!*more) break;
          auto item = read_value();
          if (!item) {
            ret = platform::Unexpected(std::move(item).error());
            break;
          }
          v.items.push_back(std::move(*item));
        }
        // The budget is given back before the closing check, even on error paths. The closing
        // check still runs after a failure, but only the first error is kept.
        leave();
        auto closing = end_seq();
        if (ret && !closing) ret = std::move(closing);
      } else {
        v.kind = JsonValue::Kind::Object;
        std::string key;
        while (true) {
          auto has = next_key(first, key);
          if (!has) {
            ret = platform::Unexpected(std::move(has).error());
            break;
          }
          if (!*has) break;
          if (auto colon = object_colon(); !colon) {
            ret = std::move(colon);
            break;
          }
          auto item = read_value();
          if (!item) {
            ret = platform::Unexpected(std::move(item).error());
            break;
          }
          // Equal keys become separate entries in reading order; nothing is merged here.
          v.entries.emplace_back(std::move(key), std::move(*item));
        }
        leave();
        auto closing = end_map();
        if (ret && !closing) ret = std::move(closing);
      }
      // Errors from the helpers already carry positions. `fix_position` only places those that do
      // not.
      if (!ret) return platform::Unexpected(fix_position(std::move(ret).error()));
      return v;
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        return scan_number(c == '-');
      }
      // Unquoted words and stray closing brackets end up here.
      return platform::Unexpected(peek_error("expected value"));
  }
}

JsonResult<void> JsonReader::end() {
  // Only white space may follow the top-level value.
  if (peek_ws() != -1) return platform::Unexpected(peek_error("trailing characters"));
  return {};
}

JsonResult<JsonValue> parse_json_value(std::string_view text) {
  // Goes through `read_document`, so text after the value fails with trailing characters.
  return read_document<JsonValue>(text, [](JsonReader& r) { return r.read_value(); });
}

}  // namespace kivo::client::rest
