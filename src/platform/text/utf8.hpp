// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF), and the
// lossy reading of bytes as UTF-8 text, both over the decoder of utf8_codec.hpp.
//
// Stateless and thread-safe; calls nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/text/utf8_codec.hpp"

namespace kivo::platform {

struct Utf8Error {
  std::size_t valid_up_to;  // bytes before the first bad sequence
  std::size_t error_len;    // length of the bad sequence; 0 when the text ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 3", or "incomplete utf-8 byte sequence from
  // index 3" for a text cut inside a sequence.
  std::string to_string() const;
};

Expected<void, Utf8Error> validate_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kivo::platform
