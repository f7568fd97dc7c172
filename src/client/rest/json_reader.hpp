// A small JSON reader for the REST models: reads a body straight into typed records and reports
// failures with the reader's own wording ("missing field `id`", "duplicate field `id`",
// "invalid type: null, expected a map", "trailing characters", ...) followed by the 1-based
// line and the byte column where the fault was found. nlohmann-json's DOM keeps the last of two
// equal keys and reports byte offsets only, which is why this reader exists.
//
// Owned by the REST client (repo_api, models). A reader is a cursor over borrowed text, used by
// one thread at a time. It calls nothing but the standard library (and nlohmann-json to hand out
// arbitrary values). Nesting deeper than 127 levels fails with "recursion limit exceeded", so
// hostile bodies cannot exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/errors.hpp"
#include "platform/expected.hpp"

namespace kivo::client::rest {

// Failures are the client's JsonError: a message and a 1-based line and byte column; line 0
// means no position (errors the REST client makes from a message of its own).
using client::JsonError;

// A generic JSON value. Objects keep every entry in the order read, equal keys included.
struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  // Declared here and defaulted in the .cpp: a constructor defaulted in the class would be needed
  // while std::pair<std::string, JsonValue> (below) is still incomplete, which clang refuses.
  JsonValue() noexcept;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> entries;

  // As an nlohmann value; of equal keys the last wins.
  nlohmann::json to_json() const;
};

template <class T>
using JsonResult = platform::Expected<T, JsonError>;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space; returns the next byte, or -1 at the end of the text.
  int peek_ws();
  void eat() { ++index_; }

  // An error positioned at the byte about to be read (or at the end of the text).
  JsonError peek_error(std::string message) const;
  // An error positioned just after the last byte read.
  JsonError position_error(std::string message) const;
  // Gives `error` the peek position when it has none yet.
  JsonError fix_position(JsonError error) const;

  // "invalid type: <what is next>, expected <expected>"; consumes a scalar to describe it.
  JsonError invalid_type(std::string_view expected);

  // Typed reads of one value.
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // Reads `null` (true) or leaves the reader before a non-null value (false).
  JsonResult<bool> read_null_if_present();
  JsonResult<JsonValue> read_value();

  // Structure helpers, with the same grammar checks for every container.
  // After '[' has been eaten: true when another element follows.
  JsonResult<bool> next_element(bool& first);
  JsonResult<void> end_seq();
  // After '{' has been eaten: the next key, or none at '}'. The colon is read by object_colon.
  JsonResult<bool> next_key(bool& first, std::string& key);
  JsonResult<void> object_colon();
  JsonResult<void> end_map();

  // Nesting guard: false (and nothing entered) when the limit is reached.
  bool enter();
  void leave() { ++remaining_depth_; }

  // After the top-level value: only white space may follow.
  JsonResult<void> end();

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  JsonResult<std::string> scan_string();  // after the opening quote
  JsonResult<JsonValue> scan_number(bool negative);
  JsonResult<void> scan_ident(std::string_view rest);
  JsonResult<std::uint16_t> scan_hex4();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

// "missing field `key`" and the other messages that carry no position until the reader fixes it.
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError invalid_length(std::size_t count, std::string_view expected);

// One field of a record: its JSON key, whether the key may be left out, and how to read it.
template <class T>
struct JsonField {
  std::string_view key;
  bool may_be_absent;
  JsonResult<void> (*read)(JsonReader&, T&);
};

// Reads a record given as an object (keys in any order, unknown keys skipped, a repeated known
// key fails) or as an array of the field values in declaration order.
template <class T, std::size_t N>
JsonResult<T> read_record(JsonReader& r, std::string_view expected, std::string_view expected_array,
                          const std::array<JsonField<T>, N>& fields) {
  int c = r.peek_ws();
  if (c == -1) return platform::Unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '[' && c != '{') return platform::Unexpected(r.invalid_type(expected));
  if (!r.enter()) return platform::Unexpected(r.peek_error("recursion limit exceeded"));
  r.eat();
  T out{};
  JsonResult<void> ret;
  if (c == '[') {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) {
        ret = platform::Unexpected(std::move(more).error());
        break;
      }
      if (!*more) {
        ret = platform::Unexpected(invalid_length(i, expected_array));
        break;
      }
      auto field = fields[i].read(r, out);
      if (!field) {
        ret = std::move(field);
        break;
      }
    }
    r.leave();
    auto closing = r.end_seq();
    if (ret && !closing) ret = std::move(closing);
  } else {
    std::array<bool, N> seen{};
    bool first = true;
    std::string key;
    while (true) {
      auto has = r.next_key(first, key);
      if (!has) {
        ret = platform::Unexpected(std::move(has).error());
        break;
      }
      if (!*has) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != key) ++i;
      if (i < N && seen[i]) {
        ret = platform::Unexpected(duplicate_field(fields[i].key));
        break;
      }
      auto colon = r.object_colon();
      if (!colon) {
        ret = std::move(colon);
        break;
      }
      JsonResult<void> field;
      if (i < N) {
        field = fields[i].read(r, out);
        seen[i] = true;
      } else if (auto skipped = r.read_value(); !skipped) {
        field = platform::Unexpected(std::move(skipped).error());
      }
      if (!field) {
        ret = std::move(field);
        break;
      }
    }
    if (ret) {
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i] && !fields[i].may_be_absent) {
          ret = platform::Unexpected(missing_field(fields[i].key));
          break;
        }
      }
    }
    r.leave();
    auto closing = r.end_map();
    if (ret && !closing) ret = std::move(closing);
  }
  if (!ret) return platform::Unexpected(r.fix_position(std::move(ret).error()));
  return out;
}

// Reads a whole text as one value of T with `read`; only white space may surround it.
template <class T, class ReadFn>
JsonResult<T> read_document(std::string_view text, ReadFn read) {
  JsonReader r(text);
  JsonResult<T> value = read(r);
  if (!value) return value;
  if (auto tail = r.end(); !tail) return platform::Unexpected(std::move(tail).error());
  return value;
}

// Parses a whole text as a generic value (trailing characters fail).
JsonResult<JsonValue> parse_json_value(std::string_view text);

}  // namespace kivo::client::rest
