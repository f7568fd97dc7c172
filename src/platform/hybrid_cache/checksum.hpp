// Checksums of the hybrid cache's disk entries.
//
// XXH64 (the published xxHash 64-bit algorithm), written here so the disk tier needs no extra
// library. Fast enough (several GB/s) that verifying every entry read back from disk costs a
// small fraction of the read itself. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo::platform {

std::uint64_t xxh64(const void* data, std::size_t len, std::uint64_t seed = 0);

inline std::uint64_t xxh64(std::string_view s, std::uint64_t seed = 0) {
  return xxh64(s.data(), s.size(), seed);
}

}  // namespace kivo::platform
