// The AVX2 build of the disk-entry checksum; called only when the processor has AVX2.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#pragma GCC target("avx2")
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>
#endif

namespace kivo::platform {

std::uint64_t checksum64_avx2(const void* data, std::size_t len) {
#if defined(__x86_64__)
  return XXH3_64bits(data, len);
#else
  (void)data;
  (void)len;
  return 0;  // never called off x86-64
#endif
}

}  // namespace kivo::platform
