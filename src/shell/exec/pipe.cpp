#include "shell/exec/pipe.hpp"

#include "shell/exec/process.hpp"

namespace kivo::shell {

namespace {
// From this size a piece copied in exists twice while it is copied (the writer's and ours).
constexpr std::uint64_t kCopyCounted = 64u << 10;
}  // namespace

Pipe::~Pipe() { budget_.release_buffer(bytes_); }

Pipe::Put Pipe::put(std::string_view bytes) {
  if (reader_gone_) return Put::ReaderGone;
  if (bytes.empty()) return Put::Taken;
  std::string* into = !pieces_.empty() && pieces_.back().shared.empty() ? &pieces_.back().own : nullptr;
  // While a large piece is copied in it exists twice (the writer's and ours), and a piece that
  // grows past its capacity is copied once more: the budget must hold those copies too.
  std::uint64_t transient = bytes.size() >= kCopyCounted ? bytes.size() : 0;
  if (into && into->size() + bytes.size() > into->capacity() && into->size() >= kCopyCounted) transient += into->size();
  if ((transient > 0 && !budget_.fits(transient + bytes.size())) || !budget_.hold_buffer(bytes.size()))
    return Put::OverBudget;
  if (into) into->append(bytes);
  else pieces_.emplace_back().own.assign(bytes);
  bytes_ += bytes.size();
  ++writes_;
  wake_waiters();
  return Put::Taken;
}

Pipe::Put Pipe::adopt(const SharedBytes& bytes) {
  if (reader_gone_) return Put::ReaderGone;
  if (bytes.empty()) return Put::Taken;
  // kept as it is: counted once, no copy made
  if (!budget_.hold_buffer(bytes.size())) return Put::OverBudget;
  pieces_.emplace_back().shared = bytes;
  bytes_ += bytes.size();
  ++writes_;
  wake_waiters();
  return Put::Taken;
}

void Pipe::close_writer() {
  if (writer_gone_) return;
  writer_gone_ = true;
  wake_waiters();
}

std::vector<Pipe::Piece> Pipe::take_all() {
  std::vector<Piece> out(std::make_move_iterator(pieces_.begin()), std::make_move_iterator(pieces_.end()));
  pieces_.clear();
  budget_.release_buffer(bytes_);
  bytes_ = 0;
  writes_ = 0;
  wake_waiters();
  return out;
}

void Pipe::close_reader() {
  if (reader_gone_) return;
  reader_gone_ = true;
  pieces_.clear();
  budget_.release_buffer(bytes_);
  bytes_ = 0;
  writes_ = 0;
  wake_waiters();
}

void Pipe::add_waiter(const std::shared_ptr<Process>& p) {
  for (const auto& w : waiters_)
    if (w.lock() == p) return;
  waiters_.push_back(p);
}

void Pipe::wake_waiters() {
  if (waiters_.empty()) return;
  std::vector<std::weak_ptr<Process>> woken;
  woken.swap(waiters_);
  for (const auto& w : woken)
    if (auto p = w.lock()) p->wake();
}

}  // namespace kivo::shell
