// The AVX-512 build of the disk-entry checksum; called only when the processor has AVX-512F.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#pragma GCC target("avx512f,avx2")
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // false positives in GCC's AVX-512 headers
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX512
#include <xxhash.h>
#endif

namespace kivo::platform {

std::uint64_t checksum64_avx512(const void* data, std::size_t len) {
#if defined(__x86_64__)
  return XXH3_64bits(data, len);
#else
  (void)data;
  (void)len;
  return 0;  // never called off x86-64
#endif
}

}  // namespace kivo::platform
