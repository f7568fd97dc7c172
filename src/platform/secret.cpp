/*
 * Holds a secret in a heap buffer of exactly its length, allocated by assign and freed only
 * through clear, which zeroes it first; the destructor and both assignments go through clear. A
 * process-wide release observer, stored atomically, is given each buffer's address and size after
 * the wipe and before delete. Moves hand over the pointer and leave the source empty; copies
 * allocate a fresh buffer.
 */
#include "platform/secret.hpp"

#include <atomic>
#include <cstring>
#include <utility>

namespace kivo::platform {

namespace {
std::atomic<SecretString::ReleaseObserver> g_release_observer{nullptr};
}

void SecretString::set_release_observer(ReleaseObserver observer) noexcept { g_release_observer.store(observer); }

void SecretString::wipe(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  // The writes go through a volatile pointer, so the compiler must perform every one even though
  // the buffer is freed right after.
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

SecretString::SecretString(std::string_view value) { assign(value); }

SecretString::SecretString(std::string&& value) {
  assign(value);
  // Wipe the whole buffer, including the small-string buffer and spare capacity.
  wipe(value.data(), value.capacity());
  // The moved-from string is left empty over a zeroed buffer.
  value.clear();
}

SecretString::SecretString(const SecretString& o) { assign(o.expose()); }

SecretString::SecretString(SecretString&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) {
    clear();
    assign(o.expose());
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::assign(std::string_view value) {
  // An empty value leaves data_ null and size_ zero, so clear and the observer then see no buffer.
  if (value.empty()) return;
  data_ = new char[value.size()];
  std::memcpy(data_, value.data(), value.size());
  size_ = value.size();
}

void SecretString::clear() noexcept {
  if (data_) {
    wipe(data_, size_);
    // The observer sees the buffer already zeroed and before it is freed.
    if (auto observe = g_release_observer.load(std::memory_order_relaxed)) observe(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  if (a.size_ != b.size_) return false;
  // Differences are OR-ed over every byte instead of returning at the first mismatch, so
  // equal-length inputs always run the full loop.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size_; ++i)
    diff |= static_cast<unsigned char>(a.data_[i] ^ b.data_[i]);
  return diff == 0;
}

}  // namespace kivo::platform
