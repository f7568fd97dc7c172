// Change ids and object ids: their byte forms, strong types and text forms.
//
// A change id is 16 opaque bytes, shown as 32 letters of "reverse hex" (nibble d is the letter
// 'z' - d); it is the only id text the system parses. Object ids (commits, trees, blobs) are 20
// opaque bytes shown as 40 lower-case hexadecimal digits; they only ever enter as bytes from the
// wire. The types are plain values: copy freely, compare byte-wise, thread-safe as values.
// Depends on nothing but the standard library.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.hpp"

namespace kivo::client {

inline constexpr std::size_t kChangeIdLen = 16;
inline constexpr std::size_t kObjectIdLen = 20;

// Fixed-size id bytes tagged with what they name, so a tree id cannot be passed as a commit id.
template <class Tag, std::size_t N>
struct IdBytes {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  constexpr IdBytes() = default;
  constexpr explicit IdBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  // Copies exactly N bytes; callers have already checked the length.
  static IdBytes from_span(std::span<const std::uint8_t, N> b) {
    IdBytes id;
    for (std::size_t i = 0; i < N; ++i) id.bytes[i] = b[i];
    return id;
  }
  std::string_view as_chars() const { return {reinterpret_cast<const char*>(bytes.data()), N}; }
  friend constexpr auto operator<=>(const IdBytes&, const IdBytes&) = default;
};

struct ChangeIdTag {
  static constexpr const char* kName = "ChangeId";
};
struct CommitIdTag {
  static constexpr const char* kName = "CommitId";
};
struct TreeIdTag {
  static constexpr const char* kName = "TreeId";
};
struct BlobIdTag {
  static constexpr const char* kName = "BlobId";
};

using ChangeId = IdBytes<ChangeIdTag, kChangeIdLen>;
using CommitId = IdBytes<CommitIdTag, kObjectIdLen>;
using TreeId = IdBytes<TreeIdTag, kObjectIdLen>;
using BlobId = IdBytes<BlobIdTag, kObjectIdLen>;

// Reinterprets an object id as another kind of object id (a listing entry's id becomes the blob
// or tree it names). Only between the 20-byte kinds.
template <class To, class FromTag>
To id_cast(const IdBytes<FromTag, kObjectIdLen>& from) {
  return To(from.bytes);
}

// ---- parse errors ----
struct InvalidCharacter {
  std::uint8_t byte;
  friend bool operator==(const InvalidCharacter&, const InvalidCharacter&) = default;
};
struct InvalidLength {
  std::uint64_t expected;
  std::uint64_t got;
  friend bool operator==(const InvalidLength&, const InvalidLength&) = default;
};
struct InvalidHex {
  std::string message;
  friend bool operator==(const InvalidHex&, const InvalidHex&) = default;
};

struct IdParseError {
  std::variant<InvalidCharacter, InvalidLength, InvalidHex> detail;
  friend bool operator==(const IdParseError&, const IdParseError&) = default;
};

// Display texts: "invalid character: c", "expected 16 bytes, got 15", "invalid hex: ...".
std::string to_string(const IdParseError& e);
std::string to_string(const InvalidLength& e);
std::ostream& operator<<(std::ostream& os, const IdParseError& e);

// ---- reverse hex (change ids) ----
// Appends the 32 letters to `out`.
void encode_reverse_hex(const ChangeId& id, std::string& out);
std::string to_reverse_hex(const ChangeId& id);
// Parses exactly 32 bytes of 'k'..'z'. The length rule is checked before any character; no allocation.
platform::Expected<ChangeId, IdParseError> decode_reverse_hex(std::string_view text);

// ---- hexadecimal (object ids) ----
void oid_to_hex(std::span<const std::uint8_t, kObjectIdLen> oid, std::string& out);
template <class Tag>
std::string to_hex(const IdBytes<Tag, kObjectIdLen>& id) {
  std::string s;
  oid_to_hex(id.bytes, s);
  return s;
}

// Debug form: "ChangeId([1, 2, ...])" with every byte in decimal.
template <class Tag, std::size_t N>
std::string debug_string(const IdBytes<Tag, N>& id) {
  std::string s = Tag::kName;
  s += "([";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) s += ", ";
    s += std::to_string(id.bytes[i]);
  }
  s += "])";
  return s;
}

// Streams: a change id writes its 32 letters one by one, ignoring width and fill; an object id
// writes its 40 digits as one field, so width and fill apply.
std::ostream& operator<<(std::ostream& os, const ChangeId& id);
std::ostream& operator<<(std::ostream& os, const CommitId& id);
std::ostream& operator<<(std::ostream& os, const TreeId& id);
std::ostream& operator<<(std::ostream& os, const BlobId& id);

// The first `digits` hexadecimal digits of an object id (a short form for messages).
template <class Tag>
std::string hex_prefix(const IdBytes<Tag, kObjectIdLen>& id, std::size_t digits) {
  std::string s = to_hex(id);
  if (digits < s.size()) s.resize(digits);
  return s;
}

}  // namespace kivo::client
