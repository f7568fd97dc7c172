/*
 * Converts ids to text and parses change ids back. Change ids use reverse hex, where each nibble d
 * becomes the letter 'z' - d, and object ids use lower-case hexadecimal; parse errors become
 * display text through a visitor over their variant.
 */
#include "client/ids.hpp"

#include <ostream>

namespace kivo::client {
namespace {

// The byte shown as the Unicode character with the same code point (Latin-1), in UTF-8.
void append_latin1(std::uint8_t b, std::string& out) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // Two-byte UTF-8 for 0x80..0xFF: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string to_string(const InvalidLength& e) {
  return "expected " + std::to_string(e.expected) + " bytes, got " + std::to_string(e.got);
}

std::string to_string(const IdParseError& e) {
  struct Visitor {
    std::string operator()(const InvalidCharacter& c) const {
      std::string s = "invalid character: ";
      append_latin1(c.byte, s);
      return s;
    }
    std::string operator()(const InvalidLength& l) const { return to_string(l); }
    std::string operator()(const InvalidHex& h) const { return "invalid hex: " + h.message; }
  };
  return std::visit(Visitor{}, e.detail);
}

std::ostream& operator<<(std::ostream& os, const IdParseError& e) { return os << to_string(e); }

void encode_reverse_hex(const ChangeId& id, std::string& out) {
  out.reserve(out.size() + 2 * kChangeIdLen);
  for (std::uint8_t b : id.bytes) {
    // High nibble first: byte 0x3A becomes 'z'-3 = 'w', then 'z'-10 = 'p'.
    out.push_back(static_cast<char>('z' - (b >> 4)));
    out.push_back(static_cast<char>('z' - (b & 0x0F)));
  }
}

std::string to_reverse_hex(const ChangeId& id) {
  std::string s;
  encode_reverse_hex(id, s);
  return s;
}

platform::Expected<ChangeId, IdParseError> decode_reverse_hex(std::string_view text) {
  if (text.size() != 2 * kChangeIdLen) {
    // The reported count is half the text length, rounded down, so 31 characters report 15 bytes.
    return platform::Unexpected(IdParseError{InvalidLength{kChangeIdLen, text.size() / 2}});
  }
  for (char ch : text) {
    auto b = static_cast<std::uint8_t>(ch);
    // Every character is checked before any byte is built, so each hi and lo below stays within
    // 0..15, since 'k' is 'z' - 15.
    if (b < 'k' || b > 'z') return platform::Unexpected(IdParseError{InvalidCharacter{b}});
  }
  ChangeId id;
  for (std::size_t i = 0; i < kChangeIdLen; ++i) {
    auto hi = static_cast<std::uint8_t>('z' - text[2 * i]);
    auto lo = static_cast<std::uint8_t>('z' - text[2 * i + 1]);
    // For example, "zk" gives hi 0 and lo 15, so the byte is 15.
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

void oid_to_hex(std::span<const std::uint8_t, kObjectIdLen> oid, std::string& out) {
  // The digits are built in a fixed stack buffer and appended in one call, so `out` grows once by
  // exactly 40 characters.
  char buf[2 * kObjectIdLen];
  for (std::size_t i = 0; i < kObjectIdLen; ++i) {
    buf[2 * i] = kHexDigits[oid[i] >> 4];
    buf[2 * i + 1] = kHexDigits[oid[i] & 0x0F];
  }
  out.append(buf, sizeof buf);
}

std::ostream& operator<<(std::ostream& os, const ChangeId& id) {
  // Letter by letter: a field width set on the stream does not apply to the id.
  os.width(0);
  for (std::uint8_t b : id.bytes) {
    os.put(static_cast<char>('z' - (b >> 4)));
    os.put(static_cast<char>('z' - (b & 0x0F)));
  }
  return os;
}

namespace {
std::ostream& write_oid(std::ostream& os, std::span<const std::uint8_t, kObjectIdLen> oid) {
  std::string s;
  oid_to_hex(oid, s);
  return os << s;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const CommitId& id) { return write_oid(os, id.bytes); }
std::ostream& operator<<(std::ostream& os, const TreeId& id) { return write_oid(os, id.bytes); }
std::ostream& operator<<(std::ostream& os, const BlobId& id) { return write_oid(os, id.bytes); }

}  // namespace kivo::client
