// PendingCloses: the disk directories whose caches are closing in the background.
//
// When the last handle of a hybrid cache with a disk tier goes, the cache's close (writing
// what its memory tier holds to disk, then releasing the directory's lock) runs on the
// cache's I/O executor instead of on the thread that dropped the handle, which may be a
// runtime worker. Until that close has ended the directory is still locked, so an open of
// the same directory first settles it: it runs the close itself when nobody has started it
// yet, else waits for it to end. A new cache over the directory therefore gets its disk tier
// (with everything the old one wrote) instead of running memory-only for its whole life.
//
// One process-wide instance. Thread-safe; `run` and `settle` block while a close runs. A
// close job must not itself open a cache or settle anything. Calls only the close jobs.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::platform {

class PendingCloses {
 public:
  // One registered close: runs once, by whoever gets to it first.
  class Job {
   public:
    Job(std::string key, std::function<void()> close) : key_(std::move(key)), close_(std::move(close)) {}

   private:
    friend class PendingCloses;
    const std::string key_;  // the directory, as PendingCloses files it
    std::mutex mu_;
    std::condition_variable ended_;
    enum class State { Pending, Running, Done } state_ = State::Pending;
    std::function<void()> close_;  // released (with whatever it holds) once it has run
  };

  static PendingCloses& global();

  // Registers `close` as pending for `dir` until it has run.
  std::shared_ptr<Job> add(const std::filesystem::path& dir, std::function<void()> close);
  // Runs the job unless somebody has started it; else waits until it has ended.
  void run(const std::shared_ptr<Job>& job);
  // Runs or waits for (as `run`) every close pending for `dir`. Returns at once when none is.
  void settle(const std::filesystem::path& dir);

 private:
  static std::string key_of(const std::filesystem::path& dir);
  void forget(const std::shared_ptr<Job>& job);

  std::mutex mu_;  // by_dir_; never held while a job runs
  std::unordered_map<std::string, std::vector<std::shared_ptr<Job>>> by_dir_;
};

}  // namespace kivo::platform
