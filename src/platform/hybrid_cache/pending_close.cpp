/*
 * Files close jobs under a normalized directory key. The first caller of `run` on a job moves it
 * from Pending to Running and calls it with no lock held, and every later caller blocks on the
 * job's condition variable until it is Done. `settle` copies a directory's list before running
 * each job, so `mu_` is never held during a close.
 */
#include "platform/hybrid_cache/pending_close.hpp"

#include <algorithm>
#include <system_error>

namespace kivo::platform {

PendingCloses& PendingCloses::global() {
  static PendingCloses* closes = new PendingCloses();  // never destroyed: closes may run at exit
  return *closes;
}

// Spellings of one directory that differ only lexically ("a/./b", "a/b/") file under one key.
std::string PendingCloses::key_of(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  // When the absolute path cannot be formed, the path as given is normalized instead.
  if (ec) abs = dir;
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::shared_ptr<PendingCloses::Job> PendingCloses::add(const std::filesystem::path& dir, std::function<void()> close) {
  auto job = std::make_shared<Job>(key_of(dir), std::move(close));
  std::lock_guard lk(mu_);
  by_dir_[job->key_].push_back(job);
  return job;
}

void PendingCloses::run(const std::shared_ptr<Job>& job) {
  std::function<void()> close;
  {
    std::unique_lock lk(job->mu_);
    if (job->state_ != Job::State::Pending) {
      job->ended_.wait(lk, [&] { return job->state_ == Job::State::Done; });
      return;
    }
    job->state_ = Job::State::Running;
    close = std::move(job->close_);
  }
  close();
  close = nullptr;  // drops what the job held (the cache) before anyone is told it ended
  // The job is unfiled before it is marked Done, so a later `settle` of the directory no longer
  // finds it.
  forget(job);
  {
    std::lock_guard lk(job->mu_);
    job->state_ = Job::State::Done;
  }
  job->ended_.notify_all();
}

void PendingCloses::settle(const std::filesystem::path& dir) {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lk(mu_);
    auto it = by_dir_.find(key_of(dir));
    if (it == by_dir_.end()) return;
    jobs = it->second;
  }
  for (const auto& job : jobs) run(job);
}

void PendingCloses::forget(const std::shared_ptr<Job>& job) {
  std::lock_guard lk(mu_);
  auto it = by_dir_.find(job->key_);
  if (it == by_dir_.end()) return;
  auto& jobs = it->second;
  jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
  if (jobs.empty()) by_dir_.erase(it);
}

}  // namespace kivo::platform
