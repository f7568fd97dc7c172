/*
 * Computes XXH3-64 checksums, either in one call or as a stream, through a table of function
 * pointers chosen once per process. build picks the AVX-512, AVX2 or portable entry points on
 * first use. Checksum64 keeps the hash state in its own aligned buffer, which the chosen stream
 * functions reset, update and digest.
 */
#include "platform/hybrid_cache/checksum.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kivo::platform {

std::uint64_t checksum64_avx2(const void* data, std::size_t len);    // checksum_avx2.cpp
std::uint64_t checksum64_avx512(const void* data, std::size_t len);  // checksum_avx512.cpp

void checksum_stream_reset_avx2(void* state);
void checksum_stream_update_avx2(void* state, const void* data, std::size_t len);
std::uint64_t checksum_stream_digest_avx2(const void* state);
void checksum_stream_reset_avx512(void* state);
void checksum_stream_update_avx512(void* state, const void* data, std::size_t len);
std::uint64_t checksum_stream_digest_avx512(const void* state);

namespace {

// The portable stream functions treat Checksum64's raw buffer as an XXH3_state_t, so the buffer
// must be large enough and aligned at least as strictly.
static_assert(sizeof(XXH3_state_t) <= Checksum64::kStateSize && alignof(XXH3_state_t) <= 64);

void stream_reset_portable(void* state) { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state)); }
void stream_update_portable(void* state, const void* data, std::size_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}
std::uint64_t stream_digest_portable(const void* state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

struct Build {
  std::uint64_t (*once)(const void*, std::size_t);
  void (*reset)(void*);
  void (*update)(void*, const void*, std::size_t);
  std::uint64_t (*digest)(const void*);
};

const Build& build() {
  // A function-local static is initialized once even under concurrent first calls. Keeping the
  // four pointers together means a state is never reset by one build and updated by another.
  static const Build chosen = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
      return Build{checksum64_avx512, checksum_stream_reset_avx512, checksum_stream_update_avx512,
                   checksum_stream_digest_avx512};
    if (__builtin_cpu_supports("avx2"))
      return Build{checksum64_avx2, checksum_stream_reset_avx2, checksum_stream_update_avx2,
                   checksum_stream_digest_avx2};
#endif
    return Build{checksum64_portable, stream_reset_portable, stream_update_portable, stream_digest_portable};
  }();
  return chosen;
}

}  // namespace

Checksum64::Checksum64() { build().reset(state_); }
void Checksum64::update(const void* data, std::size_t len) { build().update(state_, data, len); }
std::uint64_t Checksum64::digest() const { return build().digest(state_); }

std::uint64_t checksum64_portable(const void* data, std::size_t len) { return XXH3_64bits(data, len); }

std::uint64_t checksum64(const void* data, std::size_t len) { return build().once(data, len); }

std::uint64_t checksum64_vector_builds(const void* data, std::size_t len, int which) {
#if defined(__x86_64__)
  // Any other value of which, or a build the processor lacks, falls back to portable.
  if (which == 2 && __builtin_cpu_supports("avx512f")) return checksum64_avx512(data, len);
  if (which == 1 && __builtin_cpu_supports("avx2")) return checksum64_avx2(data, len);
#endif
  (void)which;
  return checksum64_portable(data, len);
}

}  // namespace kivo::platform
