#include "platform/seeded_hash.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <random>

namespace kivo::platform {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One compression round per word and three at the end: SipHash-1-3.
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const char* p, std::size_t n) noexcept {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return out;
}

}  // namespace

// std::random_device is opened once per process (opening it costs microseconds, and a hasher
// is made with every map): each hasher's key is the keyed hash of its own number under that
// secret, so the keys differ from map to map and none can be guessed without the secret.
SeededHash::SeededHash() {
  static const SeededHash secret = [] {
    std::random_device rd;
    const std::uint64_t k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    const std::uint64_t k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return SeededHash(k0, k1);
  }();
  static std::atomic<std::uint64_t> made{0};
  const std::uint64_t n = made.fetch_add(1, std::memory_order_relaxed);
  k0_ = secret.hash_with({}, 2 * n);
  k1_ = secret.hash_with({}, 2 * n + 1);
}

std::uint64_t SeededHash::hash_with(std::string_view bytes, std::uint64_t prefix) const noexcept {
  SipState s{k0_ ^ 0x736f6d6570736575ull, k1_ ^ 0x646f72616e646f6dull, k0_ ^ 0x6c7967656e657261ull,
             k1_ ^ 0x7465646279746573ull};
  s.absorb(prefix);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, p += 8) s.absorb(load_le(p, 8));
  const std::uint64_t total = bytes.size() + 8;
  s.absorb(load_le(p, left) | (total << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kivo::platform
