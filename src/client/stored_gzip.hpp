// A gzip member (RFC 1952) that holds its bytes in one stored deflate block (RFC 1951), made
// without running a compressor.
//
// Requests to the service are sent gzip-compressed. Most are a few dozen bytes (a blob id, a
// page token), where zlib's deflate costs far more than the bytes it could save: setting up its
// state allocates and clears a quarter of a megabyte per message. A stored block is a valid
// gzip stream every gzip reader accepts, made with one copy and a CRC-32. The call frame uses
// it for small requests and leaves larger ones to gRPC's own compression.
//
// Pure functions; thread-safe; calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo::client::detail {

// The most a stored member holds here: one stored block (its length field is 16 bits).
inline constexpr std::size_t kStoredGzipMaxBytes = 65535;

// The CRC-32 of gzip (ISO 3309, reflected, initial and final value all ones).
std::uint32_t gzip_crc32(std::string_view bytes);

// What a member adds around its content: the gzip header and the stored block's header before
// it, the CRC-32 and the length after it.
inline constexpr std::size_t kStoredGzipHeadBytes = 15;
inline constexpr std::size_t kStoredGzipTailBytes = 8;

// Makes a member in place, so that a message can be serialized straight into the buffer that is
// sent: `member` holds kStoredGzipHeadBytes + `length` + kStoredGzipTailBytes bytes, of which the
// `length` in the middle are the content (at most kStoredGzipMaxBytes); the head and the tail
// around them are written here.
void frame_stored_gzip(char* member, std::size_t length);

}  // namespace kivo::client::detail
