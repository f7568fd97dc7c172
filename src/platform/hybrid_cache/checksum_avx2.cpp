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

#if defined(__x86_64__)

void checksum_stream_reset_avx2(void* state) { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state)); }
void checksum_stream_update_avx2(void* state, const void* data, std::size_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}
std::uint64_t checksum_stream_digest_avx2(const void* state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}
#endif

}  // namespace kivo::platform
