// SharedBytes: an immutable byte buffer shared by reference count.
//
// Whoever holds bytes already (a cache's blob, a file system's file, a std::string built for one
// read) hands out a view of them with the owner attached instead of a copy; readers see them
// through view(). The bytes never change while any SharedBytes refers to them: an owner that
// later changes its content writes a new buffer (or changes its buffer in place only while
// nobody else holds it). The owner is type-erased, so it may be a std::string, a cache's
// ByteBuffer or a mapped region. Copying a SharedBytes copies a reference, never the bytes.
//
// Used by the data layer's blob reads and by the shell's file system interface, so bytes travel
// from the blobs cache to a shell command without a copy. Thread-safe like shared_ptr (the bytes
// are read-only). Header-only; standard library only, so the shell may use it without linking
// anything else of the platform.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::platform {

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
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // Whether an owner keeps the bytes alive (a bare view lives only as long as what it views).
  bool owned() const { return owner_ != nullptr; }
  // A private copy, for the few callers that edit the bytes.
  std::string str() const { return std::string(view_); }
  // The bytes [offset, offset + length) of these, sharing the same owner; clipped to the end.
  SharedBytes slice(std::size_t offset, std::size_t length = std::string_view::npos) const {
    return SharedBytes(owner_, offset >= view_.size() ? std::string_view() : view_.substr(offset, length));
  }

  // These bytes and `next`'s as one view, when both belong to one owner and lie side by side
  // (pieces of one buffer read in turn): the range between is exactly the two, in order, and
  // the owner keeps all of it. False (nothing changed) otherwise.
  bool extend_with(const SharedBytes& next) {
    if (!owner_ || owner_ != next.owner_ || view_.data() + view_.size() != next.view_.data()) return false;
    view_ = std::string_view(view_.data(), view_.size() + next.view_.size());
    return true;
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace kivo::platform
