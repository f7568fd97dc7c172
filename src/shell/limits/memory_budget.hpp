// The memory one run may hold in strings, arrays and buffers, counted where they grow.
//
// Owned by the shell (one per interpreter, restarted at each run) and reached by pointer from
// the buffers and utilities that grow. Three kinds of growth are counted:
// - values (variables' strings and array elements): `hold` when one is stored, `release` when
//   one is overwritten. Values dropped in bulk (a function's locals, a subshell's changes) are
//   not released, so this count is an estimate from above; when it would pass the limit, the
//   owner's exact count of what its variables hold (`count_values`) replaces it, at most once
//   per 1/64 of the limit grown since the last count, so a script near its limit pays little
//   and the limit is kept to within that 1/64;
// - buffers (pipes, command substitutions, redirected output, a subshell's copy of the
//   variables): `hold_buffer` / `release_buffer`, exact;
// - strings being built (an expansion, a formatted field): `fits` asks whether one of that size
//   can exist next to what is held, without counting it.
// Once a request does not fit, the budget stays exceeded until the next run: the owner ends the
// run with `limit_text()`. Not thread-safe (one run at a time); calls only the standard library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace kivo::shell {

class MemoryBudget {
 public:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  explicit MemoryBudget(std::uint64_t limit = kUnlimited, std::function<std::uint64_t()> count_values = nullptr)
      : limit_(limit), count_values_(std::move(count_values)) {}

  bool hold(std::uint64_t bytes) {
    if (!admit(bytes)) return false;
    values_ += bytes;
    grown_ += bytes;
    return true;
  }
  void release(std::uint64_t bytes) { values_ -= std::min(values_, bytes); }

  bool hold_buffer(std::uint64_t bytes) {
    if (!admit(bytes)) return false;
    buffers_ += bytes;
    return true;
  }
  void release_buffer(std::uint64_t bytes) { buffers_ -= std::min(buffers_, bytes); }

  bool fits(std::uint64_t bytes) { return admit(bytes); }

  bool exceeded() const { return exceeded_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return values_ + buffers_; }
  std::string limit_text() const { return "maximum memory exceeded (" + std::to_string(limit_) + " bytes)"; }

  // At the start of a run: what the variables hold is counted afresh; buffers of an abandoned
  // run are gone.
  void restart() {
    exceeded_ = false;
    buffers_ = 0;
    grown_ = 0;
    values_ = count_values_ ? count_values_() : 0;
    counted_ = count_values_ != nullptr;
  }

 private:
  bool admit(std::uint64_t extra) {
    if (exceeded_) return false;
    if (limit_ == kUnlimited) return true;
    auto total = [&] {
      std::uint64_t t = values_ + buffers_;
      return extra > kUnlimited - t ? kUnlimited : t + extra;
    };
    if (total() <= limit_) return true;
    // Within 1/64 of the limit since the last exact count, trust the estimate; past it, or
    // before refusing anything, count exactly.
    const std::uint64_t slack = limit_ / 64;
    const bool count_due = !counted_ || grown_ + extra >= slack;
    if (!count_due && total() <= limit_ + slack) return true;
    if (count_values_) {
      values_ = count_values_();
      grown_ = 0;
      counted_ = true;
      if (total() <= limit_) return true;
    }
    exceeded_ = true;
    return false;
  }

  std::uint64_t limit_;
  std::function<std::uint64_t()> count_values_;
  std::uint64_t values_ = 0;
  std::uint64_t buffers_ = 0;
  std::uint64_t grown_ = 0;  // values held since the last exact count
  bool counted_ = false;
  bool exceeded_ = false;
};

}  // namespace kivo::shell
