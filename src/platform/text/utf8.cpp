/*
 * Strict UTF-8 validation and lossy conversion, both done by calling decode_utf8 at each non-ASCII
 * position. Validation first skips runs of ASCII in bulk: 64 bytes at a time with SSE2 where
 * available, then 8 at a time, then single bytes. It stops at the first bad sequence. Lossy
 * conversion decodes every position and copies or replaces each unit.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivo::platform {

std::string Utf8Error::to_string() const {
  // error_len 0 marks a text that ends partway through a sequence; decode_utf8 always reports at
  // least 1 for a bad sequence.
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

Expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII (most text) 64 bytes at a time, then eight at a time.
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* q = reinterpret_cast<const __m128i*>(s + i);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                       _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
      // A nonzero mask means some byte among the 64 has its high bit set. Breaking here lets the
      // 8-byte and single-byte steps find its exact position.
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    Utf8Decoded d = decode_utf8(bytes, i);
    // For "ab\xE2\x82", decode at index 2 runs off the end after two bytes and is truncated, so
    // the error is {2, 0}.
    if (!d.valid) return Unexpected(Utf8Error{i, d.truncated ? 0 : d.len});
    i += d.len;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // One replacement for each bad sequence, a truncated one included.
    Utf8Decoded d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      out += replacement;
    }
    // d.len is at least 1 even when invalid, so the loop always advances. For "\xE2\x82A", the
    // first two bytes become one U+FFFD and 'A' is then copied.
    i += d.len;
  }
  return out;
}

}  // namespace kivo::platform
