#include "client/stored_gzip.hpp"

#include <array>
#include <cstring>

#include "platform/panic.hpp"

namespace kivo::client::detail {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

char* put_le(char* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::uint32_t gzip_crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void frame_stored_gzip(char* member, std::size_t length) {
  if (length > kStoredGzipMaxBytes) throw platform::Panic("a stored gzip member of more than one block");
  const auto len = static_cast<std::uint32_t>(length);
  // Header: magic, method deflate, no flags, no time, no extra flags, unknown system.
  std::memcpy(member, "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // One final stored block: BFINAL=1, BTYPE=00, then LEN and its complement.
  char* out = member + 10;
  *out++ = '\x01';
  out = put_le(out, len, 2);
  out = put_le(out, ~len & 0xFFFFu, 2);
  // Trailer: CRC-32 and the length modulo 2^32.
  out = put_le(out + length, gzip_crc32(std::string_view(member + kStoredGzipHeadBytes, length)), 4);
  put_le(out, len, 4);
}

}  // namespace kivo::client::detail
