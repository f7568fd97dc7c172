// SeededHash: a keyed string hash (SipHash-1-3) whose key each instance draws at random.
//
// For maps whose keys come from users (file names, repository names): without the random key,
// someone choosing names could make every key land in one bucket. Each default-constructed
// hasher draws its own key, so each map gets its own (copies of a map's hasher share it).
// Thread-safe to call concurrently (the key is read-only after construction). Calls nothing but
// std::random_device at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::platform {

class SeededHash {
 public:
  using is_transparent = void;  // lets maps keyed by std::string look up a string_view

  SeededHash();  // a fresh random key
  SeededHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}

  std::uint64_t hash(std::string_view bytes) const noexcept { return hash_with(bytes, 0); }
  // Hashes a number and then bytes, as one message (for keys such as (parent inode, name)).
  std::uint64_t hash_with(std::string_view bytes, std::uint64_t prefix) const noexcept;

  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash(s)); }
  std::size_t operator()(const std::string& s) const noexcept { return operator()(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return operator()(std::string_view(s)); }

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace kivo::platform
