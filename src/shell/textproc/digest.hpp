// SHA-1, SHA-256, SHA-512, MD5 and Base64 over byte strings, for the *sum commands and base64.
// Pure functions; thread-safe; no dependencies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell::textproc {

// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha512_hex(std::string_view data);

// Base64 with lines wrapped every `wrap` characters, each line ending with a newline; with
// `wrap` 0 one unwrapped line without a newline (as base64 -w0 prints).
std::string base64_encode(std::string_view data, size_t wrap = 76);
// Decodes, ignoring newlines (and, with `ignore_garbage`, any other non-alphabet byte).
std::optional<std::string> base64_decode(std::string_view text, bool ignore_garbage = false);

}  // namespace kivo::shell::textproc
