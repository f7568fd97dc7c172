// SecretString: a string for secrets (API keys) whose memory is zeroed when it is dropped.
//
// The bytes live in one heap buffer owned by the object; destruction, assignment and
// moving-from all zero it before release (moving transfers the buffer, so no copy is left
// behind). Constructing from a std::string&& also wipes the source string. There is no
// stream output and no implicit conversion: expose() must be called to read the value, and
// debug() gives only a redacted form for logs and reprs. Comparison takes time independent
// of where the first difference is. Not thread-safe beyond a plain value type.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kivo::platform {

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view value);
  explicit SecretString(const char* value) : SecretString(std::string_view(value)) {}
  // Takes the value and zeroes the source string's buffer.
  explicit SecretString(std::string&& value);
  SecretString(const SecretString& o);
  SecretString(SecretString&& o) noexcept;
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString();

  // The secret itself. Do not log, format or keep copies of it.
  std::string_view expose() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The redacted form for logs, errors and reprs.
  std::string debug() const { return "SecretString(<redacted>)"; }

  // Constant-time in the content (the length is not secret).
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

  // Zeroes `n` bytes at `p` in a way the compiler may not elide.
  static void wipe(void* p, std::size_t n) noexcept;

  // Tests only: called with each buffer after it was wiped, just before it is freed.
  using ReleaseObserver = void (*)(const char* data, std::size_t size);
  static void set_release_observer(ReleaseObserver observer) noexcept;

 private:
  void assign(std::string_view value);
  void clear() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Printing a secret is a compile error.
std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

}  // namespace kivo::platform
