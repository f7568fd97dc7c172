// VcsClient: one repository's client of the version-control service kivo.vcs.VCSService.
//
// Made by the data layer the first time a repository is used (`VcsClient::create`, cannot fail)
// and kept for the life of the repository's state. It shares the organisation's channel, holds
// its own authorization value, repository id and retry settings, and one mutable cell: the op id
// last stored by an operation reply (atomic; the write handle orders its readers and writers).
// Every method may be called from any task concurrently; each call has its own backoff state
// and its own stub clone per attempt, and takes no lock. Methods complete with their result or
// a `VcsError`; cancelling the awaiting coroutine cancels the call (asio operation_aborted).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/errors.hpp"
#include "client/ids.hpp"
#include "client/retry.hpp"
#include "client/service_client.hpp"
#include "kivo/vcs/vcs.pb.h"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client {

template <class T>
using VcsResult = platform::Expected<T, VcsError>;

class VcsClient {
 public:
  // `api_key`: the organisation's bearer token (the data layer passes its configuration's);
  // a key with a byte outside 0x20..0x7E, or none, gives an empty authorization entry.
  static std::shared_ptr<VcsClient> create(const ServiceClient& service, const std::optional<SecretText>& api_key,
                                           std::string repo_id, RetryConfig retry_config);

  const std::string& repo_id() const { return repo_id_; }
  const RetryConfig& retry_config() const { return retry_config_; }
  // A clone of the stub: shares the channel and the authorization value.
  VcsStub stub() const { return stub_; }

  // The op-id cell: the last op id stored from an operation reply, 0 when the client is made.
  std::uint64_t last_op_id() const { return last_op_id_.load(std::memory_order_acquire); }
  void set_last_op_id(std::uint64_t id) { last_op_id_.store(id, std::memory_order_release); }

  // GetCommit: the commit with the given id; a reply without `commit` fails with status 13
  // "server returned empty commit" (not retried).
  platform::rt::Task<VcsResult<vcs::Commit>> get_commit(CommitId commit_id) const;

  // Test seam: the clock and random source of every later call's backoff (defaults: the steady
  // clock and a per-thread generator).
  void set_backoff_sources(CallBackoff::Clock clock, CallBackoff::Random random) {
    backoff_clock_ = std::move(clock);
    backoff_random_ = std::move(random);
  }

 private:
  VcsClient(VcsStub stub, std::string repo_id, RetryConfig retry)
      : stub_(std::move(stub)), repo_id_(std::move(repo_id)), retry_config_(retry) {}

  CallBackoff make_backoff() const { return CallBackoff(retry_config_, backoff_clock_, backoff_random_); }

  VcsStub stub_;
  std::string repo_id_;
  RetryConfig retry_config_;
  std::atomic<std::uint64_t> last_op_id_{0};
  CallBackoff::Clock backoff_clock_;
  CallBackoff::Random backoff_random_;
};

}  // namespace kivo::client
