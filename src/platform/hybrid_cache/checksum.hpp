// Checksums of the hybrid cache's disk entries.
//
// XXH3-64 (xxHash, header-only from libxxhash-dev), with AVX2 and AVX-512 builds chosen at run
// time by what the processor has: every build gives the same value, so files written on one
// machine verify on another. Fast enough (tens of GB/s) that verifying every entry read back from disk costs
// a small part of the read itself. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo::platform {

std::uint64_t checksum64(const void* data, std::size_t len);
inline std::uint64_t checksum64(std::string_view s) { return checksum64(s.data(), s.size()); }

// The build without wide vectors (what checksum64 uses on processors without AVX2).
std::uint64_t checksum64_portable(const void* data, std::size_t len);
// For tests: build 0 portable, 1 AVX2, 2 AVX-512 (the portable one where the processor lacks it).
std::uint64_t checksum64_vector_builds(const void* data, std::size_t len, int which);

// The incremental form: the same value as checksum64 of all the bytes, however they are split.
// Lets a reader hash each chunk while it is still in the processor's cache.
class Checksum64 {
 public:
  Checksum64();
  void update(const void* data, std::size_t len);
  std::uint64_t digest() const;

  static constexpr std::size_t kStateSize = 1024;  // holds the hash's state, checked where built

 private:
  alignas(64) unsigned char state_[kStateSize];
};

}  // namespace kivo::platform
