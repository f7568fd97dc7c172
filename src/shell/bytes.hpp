// SharedBytes: an immutable byte buffer shared by reference count, the content type of
// `Fs::read_file`.
//
// A filesystem hands out the bytes it already holds (or one buffer it built for the read)
// instead of a copy; commands read them through view(). The bytes never change while any
// SharedBytes refers to them: a filesystem that later changes the file writes a new buffer (or
// changes its buffer in place only while nobody else holds it). The owner is type-erased, so an
// implementation can keep its bytes in a std::string, a block of a cache or a mapped region.
// Copying a SharedBytes copies a reference, never the bytes. Thread-safe like shared_ptr (the
// bytes are read-only). Header-only; standard library only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::shell {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the string's bytes (no copy of them).
  explicit SharedBytes(std::string bytes) {
    auto s = std::make_shared<const std::string>(std::move(bytes));
    view_ = *s;
    owner_ = std::move(s);
  }
  // Bytes that `owner` keeps alive and unchanged.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT(implicit): reads as bytes
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // A private copy, for the few callers that edit the bytes.
  std::string str() const { return std::string(view_); }

  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace kivo::shell
