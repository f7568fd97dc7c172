// The pipe between two stages of a pipeline that run together (see exec/process.hpp).
//
// It holds what the writer wrote and the reader has not taken yet, in pieces: writes are gathered
// into a string of their own, which a reader that holds nothing takes as it is, and a piece
// another owner holds (a file's bytes that `cat` hands on whole) is kept as it is, without a copy. A pipe is full once it holds
// kCapacity bytes or kMaxWrites writes: its writer then waits for the reader at its next chance
// (after the command, or when a utility flushes). A single write is taken whole whatever its
// size, up to the run's cap on buffered bytes: past that the run ends with the limit error.
//
// Each side is ended explicitly by the stage that holds it: the writer's end is the end of the
// stream for the reader; once the reader's end is gone, what is queued is dropped and a write is
// refused as a broken pipe (the writer then ends as a process that SIGPIPE killed, status 141).
// The processes waiting for the pipe to change (room for a writer, bytes for a reader) register
// on it and are woken when it does.
//
// Not thread-safe: only the run's processes use it, one at a time. The bytes it holds count on
// the run's memory budget (the owner's, which must outlive the pipe).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bytes.hpp"
#include "shell/limits/memory_budget.hpp"

namespace kivo::shell {

class Process;

class Pipe {
 public:
  static constexpr std::uint64_t kCapacity = 64u << 10;
  static constexpr std::uint64_t kMaxWrites = 512;

  explicit Pipe(MemoryBudget& budget) : budget_(budget) {}
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // ---- the writer's side
  enum class Put { Taken, ReaderGone, OverBudget };
  // Appends `bytes` (copied); `adopt` keeps a piece another owner holds as it is.
  Put put(std::string_view bytes);
  Put adopt(const SharedBytes& bytes);
  bool full() const { return bytes_ >= kCapacity || writes_ >= kMaxWrites; }
  bool reader_gone() const { return reader_gone_; }
  // The writer's end is closed: the reader sees the end of the stream once it took the rest.
  void close_writer();
  // The writer is endless (`yes`): a reader that would gather the whole stream gets it cut here.
  void mark_endless() { endless_ = true; }
  bool endless() const { return endless_; }

  // ---- the reader's side
  bool has_data() const { return !pieces_.empty(); }
  std::size_t pieces() const { return pieces_.size(); }
  bool writer_gone() const { return writer_gone_; }
  std::uint64_t held() const { return bytes_; }
  // What it holds: writes gathered in a string of their own, or a piece kept as its owner holds it.
  struct Piece {
    std::string own;
    SharedBytes shared;
    std::string_view view() const { return shared.empty() ? std::string_view(own) : shared.view(); }
  };
  // Everything queued, in order; the pipe is empty afterwards and its writers are woken.
  std::vector<Piece> take_all();
  // The reader's end is closed: what is queued is dropped, and writers are woken (to fail).
  void close_reader();

  // ---- waiting for a change
  void add_waiter(const std::shared_ptr<Process>& p);

 private:
  void wake_waiters();

  MemoryBudget& budget_;
  std::deque<Piece> pieces_;
  std::uint64_t bytes_ = 0;   // held, all counted on the budget
  std::uint64_t writes_ = 0;  // writes since the reader last took
  bool writer_gone_ = false;
  bool reader_gone_ = false;
  bool endless_ = false;
  std::vector<std::weak_ptr<Process>> waiters_;
};

}  // namespace kivo::shell
