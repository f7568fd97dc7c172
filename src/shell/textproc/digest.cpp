/*
 * Computes SHA-256, SHA-1, SHA-512 and MD5 digests as lowercase hex, and encodes and decodes
 * base64. SHA-1 and SHA-256 share pad, which copies the message into whole 64-byte blocks, load32
 * for big-endian word reads, and words_hex for output. SHA-512 pads inline to 128-byte blocks, and
 * MD5 hashes whole blocks straight from the input and pads only the tail. Each hash keeps its
 * chaining state in a local array that every block updates in turn, so blocks must be processed in
 * message order. No function keeps state between calls.
 */
#include "shell/textproc/digest.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0xab becomes "ab" and n
// bytes yield 2n characters.
std::string to_hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Rotation counts must lie between 1 and 31, since a count of 0 would shift the other half by 32,
// which C++ leaves undefined; every call here passes a constant in that range.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr std::uint32_t kSha[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Bit shift of byte k (0..3) of a 32-bit word, in either byte order.
int byte_shift(int k, bool big_endian) { return big_endian ? 24 - 8 * k : 8 * k; }

// Assembles four bytes into a word in the chosen order: bytes 01 02 03 04 give 0x01020304
// big-endian and 0x04030201 little-endian.
std::uint32_t load32(const unsigned char* p, bool big_endian) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= std::uint32_t(p[k]) << byte_shift(k, big_endian);
  return v;
}

// The digest: the state words written out in the hash's byte order, as hex.
std::string words_hex(const std::uint32_t* words, int count, bool big_endian) {
  // Room for eight words, the most any caller passes (SHA-256); SHA-1 writes five and MD5 four.
  unsigned char out[32];
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k)
      out[4 * i + k] = static_cast<unsigned char>(words[i] >> byte_shift(k, big_endian));
  return to_hex(out, static_cast<size_t>(count) * 4);
}

// Pads a message as both hashes do: 0x80, zeros, 64-bit length (big or little endian).
std::string pad(std::string_view data, bool big_endian) {
  // Works on a copy, so the result is the message plus 9 to 72 bytes of padding, and its size is
  // always a multiple of 64. Example: 3 bytes grow to 4 with 0x80, to 56 with zeros, then to 64
  // with the length; 56 bytes grow to 57 and must run on to 120, giving two blocks.
  std::string m(data);
  // The bit count comes from the original size, before any padding byte is appended.
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  // Eight length bytes: big-endian puts the top byte first (shift 56), little-endian the lowest
  // (shift 0).
  for (int i = 0; i < 8; ++i) {
    int shift = big_endian ? 56 - 8 * i : 8 * i;
    m += static_cast<char>((bits >> shift) & 0xff);
  }
  return m;
}

}  // namespace

// Hashes a padded copy block by block. Each 64-byte block is read as 16 big-endian words and
// stretched to a 64-word schedule. It is then mixed through 64 rounds with eight working words and
// added back into h, which carries the result to the next block.
std::string sha256_hex(std::string_view data) {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = pad(data, true);
  const auto* p = reinterpret_cast<const unsigned char*>(m.data());
  // pad makes m.size() a multiple of 64, so every block read stays inside m; an empty input still
  // yields one block.
  for (size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load32(p + off + 4 * i, true);
    // Each later schedule word mixes four earlier ones, so w must be filled in increasing order of
    // i.
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = hh + S1 + ch + kSha[i] + w[i];
      std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = S0 + maj;
      // Every word moves one place down the chain and only e and a take new values; the
      // assignments must run in this order so each reads its source before that source is
      // overwritten.
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    // Adding the block's result to the incoming state, rather than replacing it, chains the
    // blocks; unsigned arithmetic wraps modulo 2^32.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  return words_hex(h, 8, true);
}

// Same block loop as SHA-256, but with five state words. The 16 loaded words are stretched to 80,
// and the 80 rounds fall into four groups of 20, each with its own mixing function and constant.
std::string sha1_hex(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = pad(data, true);
  const auto* p = reinterpret_cast<const unsigned char*>(m.data());
  for (size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load32(p + off + 4 * i, true);
    // Each extra word is the XOR of four earlier ones, rotated left by one bit.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
      else { f = b ^ c ^ d; k = 0xCA62C1D6; }
      std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // Only a gets a new value; b is rotated by 30 as it moves into c.
      e = d; d = c; c = rotl(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
  }
  return words_hex(h, 5, true);
}

namespace {

inline std::uint64_t rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The first 64 bits of the fractional parts of the cube roots of the first 80 primes.
constexpr std::uint64_t kSha512[80] = {
0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

}  // namespace

// Mirrors SHA-256's structure on 64-bit words: 128-byte blocks, an 80-word schedule, 80 rounds and
// different rotation counts, with the padding done inline instead of through pad.
std::string sha512_hex(std::string_view data) {
  // the first 64 bits of the fractional parts of the square roots of the first 8 primes
  std::uint64_t h[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  // padding to 128-byte blocks with a 128-bit length (whose high half is 0 here)
  std::string m(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 128 != 112) m += '\0';
  // Bytes 112 to 119 of the last block take the upper half of the length and the next eight the
  // lower half, big-endian. Example: 3 bytes grow to 4, zeros bring them to 112, and the 16 length
  // bytes complete one 128-byte block.
  m.append(8, '\0');
  for (int i = 0; i < 8; ++i) m += static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  const auto* p = reinterpret_cast<const unsigned char*>(m.data());
  for (size_t off = 0; off < m.size(); off += 128) {
    std::uint64_t w[80];
    // Loads each 8-byte group big-endian by shifting in one byte at a time.
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int k = 0; k < 8; ++k) w[i] = (w[i] << 8) | p[off + 8 * i + k];
    }
    for (int i = 16; i < 80; ++i) {
      std::uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      std::uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 80; ++i) {
      std::uint64_t S1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
      std::uint64_t ch = (e & f) ^ (~e & g);
      std::uint64_t t1 = hh + S1 + ch + kSha512[i] + w[i];
      std::uint64_t S0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
      std::uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint64_t t2 = S0 + maj;
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  unsigned char out[64];
  // Writes each state word most significant byte first, giving 64 bytes and 128 hex characters.
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<unsigned char>(h[i] >> (56 - 8 * k));
  return to_hex(out, 64);
}

namespace {

// One 64-byte block of MD5, its 64 steps written out (the rotation counts are constants, so
// the compiler keeps every word in a register). Each step's critical path runs through `b`, the
// word the step before produced: every term that does not need it (the message word, the
// constant, and in G the half of the function that reads only c and d) is added to `a` first, so
// only the last few operations wait for `b`. G's two halves select disjoint bits, so their sum
// equals their OR; the forms below are the usual ones with no `b` term nested twice.
#define KIVO_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += (x) + (t);                             \
  f(a, b, c, d);                              \
  a = rotl(a, s) + b;
#define md5_f(a, b, c, d) a += (d) ^ ((b) & ((c) ^ (d)));
#define md5_g(a, b, c, d) \
  a += (c) & ~(d);        \
  a += (b) & (d);
#define md5_h(a, b, c, d) a += ((c) ^ (d)) ^ (b);
#define md5_i(a, b, c, d) a += (c) ^ ((b) | ~(d));

// Updates st in place with one 64-byte block; MD5 reads its message words little-endian.
void md5_block(std::uint32_t st[4], const unsigned char* p) {
  std::uint32_t M[16];
  // On little-endian hosts the raw bytes already have MD5's word order, so a plain copy fills M;
  // other hosts assemble each word with load32.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(M, p, sizeof M);  // one load per word (the byte loop is not always merged)
  } else {
    for (int i = 0; i < 16; ++i) M[i] = load32(p + 4 * i, false);
  }
  std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  KIVO_MD5_STEP(md5_f, a, b, c, d, M[0], 0xd76aa478, 7)
  KIVO_MD5_STEP(md5_f, d, a, b, c, M[1], 0xe8c7b756, 12)
  KIVO_MD5_STEP(md5_f, c, d, a, b, M[2], 0x242070db, 17)
  KIVO_MD5_STEP(md5_f, b, c, d, a, M[3], 0xc1bdceee, 22)
  KIVO_MD5_STEP(md5_f, a, b, c, d, M[4], 0xf57c0faf, 7)
  KIVO_MD5_STEP(md5_f, d, a, b, c, M[5], 0x4787c62a, 12)
  KIVO_MD5_STEP(md5_f, c, d, a, b, M[6], 0xa8304613, 17)
  KIVO_MD5_STEP(md5_f, b, c, d, a, M[7], 0xfd469501, 22)
  KIVO_MD5_STEP(md5_f, a, b, c, d, M[8], 0x698098d8, 7)
  KIVO_MD5_STEP(md5_f, d, a, b, c, M[9], 0x8b44f7af, 12)
  KIVO_MD5_STEP(md5_f, c, d, a, b, M[10], 0xffff5bb1, 17)
  KIVO_MD5_STEP(md5_f, b, c, d, a, M[11], 0x895cd7be, 22)
  KIVO_MD5_STEP(md5_f, a, b, c, d, M[12], 0x6b901122, 7)
  KIVO_MD5_STEP(md5_f, d, a, b, c, M[13], 0xfd987193, 12)
  KIVO_MD5_STEP(md5_f, c, d, a, b, M[14], 0xa679438e, 17)
  KIVO_MD5_STEP(md5_f, b, c, d, a, M[15], 0x49b40821, 22)
  KIVO_MD5_STEP(md5_g, a, b, c, d, M[1], 0xf61e2562, 5)
  KIVO_MD5_STEP(md5_g, d, a, b, c, M[6], 0xc040b340, 9)
  KIVO_MD5_STEP(md5_g, c, d, a, b, M[11], 0x265e5a51, 14)
  KIVO_MD5_STEP(md5_g, b, c, d, a, M[0], 0xe9b6c7aa, 20)
  KIVO_MD5_STEP(md5_g, a, b, c, d, M[5], 0xd62f105d, 5)
  KIVO_MD5_STEP(md5_g, d, a, b, c, M[10], 0x02441453, 9)
  KIVO_MD5_STEP(md5_g, c, d, a, b, M[15], 0xd8a1e681, 14)
  KIVO_MD5_STEP(md5_g, b, c, d, a, M[4], 0xe7d3fbc8, 20)
  KIVO_MD5_STEP(md5_g, a, b, c, d, M[9], 0x21e1cde6, 5)
  KIVO_MD5_STEP(md5_g, d, a, b, c, M[14], 0xc33707d6, 9)
  KIVO_MD5_STEP(md5_g, c, d, a, b, M[3], 0xf4d50d87, 14)
  KIVO_MD5_STEP(md5_g, b, c, d, a, M[8], 0x455a14ed, 20)
  KIVO_MD5_STEP(md5_g, a, b, c, d, M[13], 0xa9e3e905, 5)
  KIVO_MD5_STEP(md5_g, d, a, b, c, M[2], 0xfcefa3f8, 9)
  KIVO_MD5_STEP(md5_g, c, d, a, b, M[7], 0x676f02d9, 14)
  KIVO_MD5_STEP(md5_g, b, c, d, a, M[12], 0x8d2a4c8a, 20)
  KIVO_MD5_STEP(md5_h, a, b, c, d, M[5], 0xfffa3942, 4)
  KIVO_MD5_STEP(md5_h, d, a, b, c, M[8], 0x8771f681, 11)
  KIVO_MD5_STEP(md5_h, c, d, a, b, M[11], 0x6d9d6122, 16)
  KIVO_MD5_STEP(md5_h, b, c, d, a, M[14], 0xfde5380c, 23)
  KIVO_MD5_STEP(md5_h, a, b, c, d, M[1], 0xa4beea44, 4)
  KIVO_MD5_STEP(md5_h, d, a, b, c, M[4], 0x4bdecfa9, 11)
  KIVO_MD5_STEP(md5_h, c, d, a, b, M[7], 0xf6bb4b60, 16)
  KIVO_MD5_STEP(md5_h, b, c, d, a, M[10], 0xbebfbc70, 23)
  KIVO_MD5_STEP(md5_h, a, b, c, d, M[13], 0x289b7ec6, 4)
  KIVO_MD5_STEP(md5_h, d, a, b, c, M[0], 0xeaa127fa, 11)
  KIVO_MD5_STEP(md5_h, c, d, a, b, M[3], 0xd4ef3085, 16)
  KIVO_MD5_STEP(md5_h, b, c, d, a, M[6], 0x04881d05, 23)
  KIVO_MD5_STEP(md5_h, a, b, c, d, M[9], 0xd9d4d039, 4)
  KIVO_MD5_STEP(md5_h, d, a, b, c, M[12], 0xe6db99e5, 11)
  KIVO_MD5_STEP(md5_h, c, d, a, b, M[15], 0x1fa27cf8, 16)
  KIVO_MD5_STEP(md5_h, b, c, d, a, M[2], 0xc4ac5665, 23)
  KIVO_MD5_STEP(md5_i, a, b, c, d, M[0], 0xf4292244, 6)
  KIVO_MD5_STEP(md5_i, d, a, b, c, M[7], 0x432aff97, 10)
  KIVO_MD5_STEP(md5_i, c, d, a, b, M[14], 0xab9423a7, 15)
  KIVO_MD5_STEP(md5_i, b, c, d, a, M[5], 0xfc93a039, 21)
  KIVO_MD5_STEP(md5_i, a, b, c, d, M[12], 0x655b59c3, 6)
  KIVO_MD5_STEP(md5_i, d, a, b, c, M[3], 0x8f0ccc92, 10)
  KIVO_MD5_STEP(md5_i, c, d, a, b, M[10], 0xffeff47d, 15)
  KIVO_MD5_STEP(md5_i, b, c, d, a, M[1], 0x85845dd1, 21)
  KIVO_MD5_STEP(md5_i, a, b, c, d, M[8], 0x6fa87e4f, 6)
  KIVO_MD5_STEP(md5_i, d, a, b, c, M[15], 0xfe2ce6e0, 10)
  KIVO_MD5_STEP(md5_i, c, d, a, b, M[6], 0xa3014314, 15)
  KIVO_MD5_STEP(md5_i, b, c, d, a, M[13], 0x4e0811a1, 21)
  KIVO_MD5_STEP(md5_i, a, b, c, d, M[4], 0xf7537e82, 6)
  KIVO_MD5_STEP(md5_i, d, a, b, c, M[11], 0xbd3af235, 10)
  KIVO_MD5_STEP(md5_i, c, d, a, b, M[2], 0x2ad7d2bb, 15)
  KIVO_MD5_STEP(md5_i, b, c, d, a, M[9], 0xeb86d391, 21)
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}
#undef KIVO_MD5_STEP
#undef md5_f
#undef md5_g
#undef md5_h
#undef md5_i

}  // namespace

std::string md5_hex(std::string_view data) {
  std::uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // whole blocks straight from the input; only the tail is padded (in a copy of its own)
  const size_t whole = data.size() / 64 * 64;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t off = 0; off < whole; off += 64) md5_block(st, p + off);
  // The tail pads to one block when it holds at most 55 bytes and to two otherwise: 36 bytes
  // become 64, while 60 bytes run on to 128.
  std::string tail(data.substr(whole));
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  tail += static_cast<char>(0x80);
  while (tail.size() % 64 != 56) tail += '\0';
  // MD5 stores the bit length little-endian, lowest byte first, unlike the SHA functions.
  for (int i = 0; i < 8; ++i) tail += static_cast<char>((bits >> (8 * i)) & 0xff);
  for (size_t off = 0; off < tail.size(); off += 64) md5_block(st, reinterpret_cast<const unsigned char*>(tail.data()) + off);
  // State words are printed little-endian, so a word 0x04030201 prints as 01020304.
  return words_hex(st, 4, false);
}

// Encodes each 3-byte group as four characters of six bits each, and pads a final group of one or
// two bytes with "=" to four characters. When wrap is nonzero, the text is split into lines of at
// most wrap characters, each ending in a newline, the last included.
std::string base64_encode(std::string_view data, size_t wrap) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  // Four characters per started group of three bytes, so 4 bytes reserve 8.
  enc.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // i + 2 < size holds only while a full 3-byte group remains, leaving 0, 1 or 2 bytes for the
  // tail.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(data[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(data[i + 2]));
    enc += kAlphabet[(v >> 18) & 63];
    enc += kAlphabet[(v >> 12) & 63];
    enc += kAlphabet[(v >> 6) & 63];
    enc += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    // Missing bytes count as zero bits. Example: the single byte 0x4d gives v = 0x4d0000, indices
    // 19 and 16, and so "TQ==".
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8;
    enc += kAlphabet[(v >> 18) & 63];
    enc += kAlphabet[(v >> 12) & 63];
    enc += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    enc += '=';
  }
  // Empty input stays empty, with no newline even when wrapping.
  if (enc.empty()) return enc;
  if (wrap == 0) return enc;
  std::string out;
  // append clamps the count at the end of enc, so the last line may be shorter. Example: 10
  // characters with wrap 4 give lines of 4, 4 and 2.
  for (size_t k = 0; k < enc.size(); k += wrap) {
    out.append(enc, k, wrap);
    out += '\n';
  }
  return out;
}

// Accumulates six bits per alphabet character and emits a byte whenever eight or more are pending.
// Line breaks are always skipped. Other characters outside the alphabet are skipped only with
// ignore_garbage and otherwise yield nullopt. After the first "=", any alphabet character fails,
// while more "=" or skipped characters do not; the number of "=" is not checked.
std::optional<std::string> base64_decode(std::string_view text, bool ignore_garbage) {
  // Maps the alphabet to 0..63, so 'a' gives 26 and '0' gives 52; "=" never reaches it because the
  // loop handles it first.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Only acc's low bits matter: older bits fall off the top of the 32-bit word, and the byte read
  // below sits just above at most 4 spare bits.
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = value(c);
    if (v < 0 || padding) {
      if (ignore_garbage && v < 0) continue;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Example: four characters bring bits to 6, 12, 10 and 8, emitting three bytes and leaving 0.
    // Two characters leave 4 after one byte, and those spare bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One character, or five, leaves six pending bits, which rejects the input; two or three
  // characters leave 4 or 2 and succeed.
  if (bits >= 6) return std::nullopt;  // a lone sextet cannot form a byte
  return out;
}

}  // namespace kivo::shell::textproc
