#include "platform/hybrid_cache/checksum.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kivo::platform {

std::uint64_t checksum64_avx2(const void* data, std::size_t len);    // checksum_avx2.cpp
std::uint64_t checksum64_avx512(const void* data, std::size_t len);  // checksum_avx512.cpp

namespace {

using Fn = std::uint64_t (*)(const void*, std::size_t);

Fn pick() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return checksum64_avx512;
  if (__builtin_cpu_supports("avx2")) return checksum64_avx2;
#endif
  return checksum64_portable;
}

}  // namespace

std::uint64_t checksum64_portable(const void* data, std::size_t len) { return XXH3_64bits(data, len); }

std::uint64_t checksum64(const void* data, std::size_t len) {
  static const Fn fn = pick();
  return fn(data, len);
}

std::uint64_t checksum64_vector_builds(const void* data, std::size_t len, int which) {
#if defined(__x86_64__)
  if (which == 2 && __builtin_cpu_supports("avx512f")) return checksum64_avx512(data, len);
  if (which == 1 && __builtin_cpu_supports("avx2")) return checksum64_avx2(data, len);
#endif
  (void)which;
  return checksum64_portable(data, len);
}

}  // namespace kivo::platform
