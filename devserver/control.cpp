/*
 * Implements the test controller: JSON conversion of faults and log entries, request-field
 * matching, and the mutex-guarded state the servers consult on each call. Faults sit in vectors
 * that take_from scans in insertion order, counting down skip and times and erasing a fault once
 * used up. Gates, the log, counters, the fault generator and shutdown share one mutex and one
 * condition variable. Gate, log, reset and shutdown changes notify every waiter, and each waiter
 * rechecks its own predicate. Store queries first resolve org and repo to an id and pass any error
 * through unchanged.
 */
#include "control.hpp"

#include <algorithm>
#include <stdexcept>

#include "fixture.hpp"

namespace kivo::devserver {

using nlohmann::json;

json to_json(const GrpcFault& f) {
  return json{{"method", f.method},
              {"times", f.times},
              {"skip", f.skip},
              {"probability", f.probability},
              {"delay_ms", f.delay_ms},
              {"status", f.status},
              {"message", f.message},
              {"after_apply", f.after_apply},
              {"break_after_chunks", f.break_after_chunks},
              {"chunks_after_eof", f.chunks_after_eof},
              {"stall_after_eof", f.stall_after_eof},
              {"oversized_bytes", f.oversized_bytes},
              {"compression", f.compression},
              {"malformed", f.malformed},
              {"match", f.match}};
}

json to_json(const HttpFault& f) {
  json j{{"route", f.route}, {"times", f.times}, {"skip", f.skip}, {"delay_ms", f.delay_ms}, {"status", f.status}};
  // Only a set body or content type is written, so reading the JSON back with http_fault_from_json
  // leaves the others unset.
  if (f.body) j["body"] = *f.body;
  if (f.content_type) j["content_type"] = *f.content_type;
  return j;
}

json to_json(const LogEntry& e) {
  json metadata = json::object();
  // Metadata pairs become object members, so a header repeated under one name keeps only its last
  // value here.
  for (const auto& [k, v] : e.metadata) metadata[k] = v;
  return json{{"seq", e.seq},       {"transport", e.transport}, {"method", e.method},
              {"fields", e.fields}, {"metadata", metadata},     {"status", e.status}};
}

GrpcFault grpc_fault_from_json(const json& j) {
  GrpcFault f;
  // j.value falls back to the fresh GrpcFault's default when a key is missing; a key present with
  // the wrong type throws.
  f.method = j.value("method", f.method);
  f.times = j.value("times", f.times);
  f.skip = j.value("skip", f.skip);
  f.probability = j.value("probability", f.probability);
  // The range test is negated so that NaN, for which every comparison is false, is rejected too.
  if (!(f.probability >= 0.0 && f.probability <= 1.0)) throw std::invalid_argument("probability must lie in [0, 1]");
  f.delay_ms = j.value("delay_ms", f.delay_ms);
  f.status = j.value("status", f.status);
  f.message = j.value("message", f.message);
  f.after_apply = j.value("after_apply", f.after_apply);
  f.break_after_chunks = j.value("break_after_chunks", f.break_after_chunks);
  f.chunks_after_eof = j.value("chunks_after_eof", f.chunks_after_eof);
  f.stall_after_eof = j.value("stall_after_eof", f.stall_after_eof);
  f.oversized_bytes = j.value("oversized_bytes", f.oversized_bytes);
  f.compression = j.value("compression", f.compression);
  if (j.contains("malformed")) {
    const json& m = j.at("malformed");
    // A single string is accepted as shorthand for a one-element list of rewrites.
    f.malformed = m.is_string() ? std::vector<std::string>{m.get<std::string>()} : m.get<std::vector<std::string>>();
  }
  if (j.contains("match")) {
    f.match = j.at("match");
    if (!f.match.is_object()) throw std::invalid_argument("match must be an object of request fields");
  }
  return f;
}

bool matches_fields(const json& pattern, const json& fields) {
  // An object pattern needs an object: even the empty pattern {} fails against an array or a
  // scalar.
  if (pattern.is_object()) {
    if (!fields.is_object()) return false;
    for (const auto& [key, want] : pattern.items()) {
      auto it = fields.find(key);
      if (it == fields.end() || !matches_fields(want, *it)) return false;
    }
    return true;
  }
  if (pattern.is_array()) {
    if (!fields.is_array()) return false;
    // Order and duplicates are ignored, and two wanted elements may be met by the same element.
    // For example, [{"move_path":{}}] holds in [{"write":{}},{"move_path":{"from":"a"}}] through
    // the second element. An empty pattern array matches any array.
    return std::all_of(pattern.begin(), pattern.end(), [&](const json& want) {
      return std::any_of(fields.begin(), fields.end(), [&](const json& got) { return matches_fields(want, got); });
    });
  }
  return pattern == fields;
}

HttpFault http_fault_from_json(const json& j) {
  HttpFault f;
  f.route = j.value("route", f.route);
  f.times = j.value("times", f.times);
  f.skip = j.value("skip", f.skip);
  f.delay_ms = j.value("delay_ms", f.delay_ms);
  f.status = j.value("status", f.status);
  if (j.contains("body")) f.body = j.at("body").get<std::string>();
  if (j.contains("content_type")) f.content_type = j.at("content_type").get<std::string>();
  return f;
}

namespace {
// Finds the first fault for `name`, counting a skipped or used call; drops faults that are used up.
// `matches` decides whether the fault is about this call at all (a call it is not about neither
// counts against its skip nor uses it up); `hits` whether a fault past its skip count applies to
// this call (a chance, for gRPC faults).
template <class Fault, class NameOf, class Matches, class Hits>
std::optional<Fault> take_from(std::vector<Fault>& faults, std::string_view name, NameOf name_of, Matches matches,
                               Hits hits) {
  // The first fault in insertion order that applies wins; later faults for the same call are left
  // untouched.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const std::string& target = name_of(*it);
    if (target != "*" && target != name) continue;
    if (!matches(*it)) continue;
    // Skip counts down on every call the fault matches, before any chance is drawn. With skip 2,
    // calls one and two pass and call three is the first that can be hit.
    if (it->skip > 0) {
      it->skip -= 1;
      continue;
    }
    if (!hits(*it)) continue;
    Fault taken = *it;
    // A negative times never reaches zero, so the fault stays until cleared. With times 2, the
    // first hit leaves 1 and the second erases it. The return follows at once, so the erased
    // iterator is not used again.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}
}  // namespace

Controller::Controller(Store& store, std::optional<std::filesystem::path> fixture_dir)
    : store_(store), fixture_dir_(std::move(fixture_dir)) {}

Result<RepoRecord> Controller::add_repo(const std::string& org, const nlohmann::json& repo) {
  return add_fixture_repo(store_, org, repo, fixture_dir_);
}

void Controller::set_prune_empty_dirs(bool on) { store_.set_prune_empty_dirs(on); }
bool Controller::prune_empty_dirs() const { return store_.prune_empty_dirs(); }

Result<RepoTree> Controller::tree(const std::string& org, const std::string& repo, const Revision& at) const {
  auto id = find_repo_id(store_, org, repo);
  if (!id) return id.error();
  return read_tree(store_, *id, at);
}

Result<std::string> Controller::read_file(const std::string& org, const std::string& repo,
                                          const std::string& path, const Revision& at) const {
  auto id = find_repo_id(store_, org, repo);
  if (!id) return id.error();
  return devserver::read_file(store_, *id, path, at);
}

Result<std::string> Controller::read_blob(const std::string& org, const std::string& repo,
                                          const Oid& blob) const {
  auto id = find_repo_id(store_, org, repo);
  if (!id) return id.error();
  return devserver::read_blob(store_, *id, blob);
}

Result<RepoHistory> Controller::history(const std::string& org, const std::string& repo) const {
  auto id = find_repo_id(store_, org, repo);
  if (!id) return id.error();
  return read_history(store_, *id);
}

void Controller::add_fault(GrpcFault fault) {
  std::lock_guard lock(mu_);
  // A fault with times 0 would never count down to erasure in take_from and would apply forever,
  // so it is dropped here.
  if (fault.times != 0) faults_.push_back(std::move(fault));
}

void Controller::add_http_fault(HttpFault fault) {
  std::lock_guard lock(mu_);
  if (fault.times != 0) http_faults_.push_back(std::move(fault));
}

void Controller::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  http_faults_.clear();
}

std::optional<GrpcFault> Controller::take_fault(std::string_view method, const json& fields) {
  std::lock_guard lock(mu_);
  auto taken = take_from(
      faults_, method, [](const GrpcFault& f) -> const std::string& { return f.method; },
      [&fields](const GrpcFault& f) { return matches_fields(f.match, fields); },
      [this](const GrpcFault& f) {
        // Certain faults draw nothing, so the seeded sequence advances only for faults with a
        // chance below one.
        return f.probability >= 1.0 || std::uniform_real_distribution<double>(0.0, 1.0)(fault_rng_) < f.probability;
      });
  // Only gRPC faults are counted; take_http_fault leaves faults_taken_ alone.
  if (taken) faults_taken_ += 1;
  return taken;
}

std::uint64_t Controller::faults_taken() const {
  std::lock_guard lock(mu_);
  return faults_taken_;
}

std::optional<HttpFault> Controller::take_http_fault(std::string_view route) {
  std::lock_guard lock(mu_);
  return take_from(
      http_faults_, route, [](const HttpFault& f) -> const std::string& { return f.route; },
      [](const HttpFault&) { return true; }, [](const HttpFault&) { return true; });
}

void Controller::close_gate(const std::string& method, json match) {
  {
    std::lock_guard lock(mu_);
    // After shutdown a gate can no longer close, so no later call can block in pass_gate.
    if (shutdown_) return;
    Gate& gate = gates_[method];
    gate.closed = true;
    gate.match = std::move(match);
  }
  cv_.notify_all();  // a held call the new match no longer names goes on
}

void Controller::open_gate(const std::string& method) {
  {
    std::lock_guard lock(mu_);
    auto it = gates_.find(method);
    if (it == gates_.end()) return;
    it->second.closed = false;
    // The held count is left alone: each woken call decrements it itself on its way out of
    // pass_gate.
    it->second.match = json::object();
    it->second.permits = 0;
  }
  cv_.notify_all();
}

void Controller::release(const std::string& method, int count) {
  {
    std::lock_guard lock(mu_);
    // Negative counts add nothing. Unused permits stay and let later arriving calls through
    // without waiting.
    gates_[method].permits += std::max(count, 0);
  }
  cv_.notify_all();
}

int Controller::held(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = gates_.find(method);
  return it == gates_.end() ? 0 : it->second.held;
}

bool Controller::wait_held(const std::string& method, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = gates_.find(method);
    return it != gates_.end() && it->second.held >= count;
  });
}

void Controller::pass_gate(const std::string& method, const json& fields) {
  std::unique_lock lock(mu_);
  auto it = gates_.find(method);
  // With no gate, an open gate or shutdown, the call passes at once and is never counted as held.
  if (it == gates_.end() || !it->second.closed || shutdown_) return;
  Gate& gate = it->second;
  if (!matches_fields(gate.match, fields)) return;
  gate.held += 1;
  cv_.notify_all();  // wake wait_held
  // Wakes on shutdown, on the gate opening, on a permit, or when a new match set by close_gate no
  // longer names this call.
  cv_.wait(lock, [&] {
    return shutdown_ || !gate.closed || gate.permits > 0 || !matches_fields(gate.match, fields);
  });
  // A permit is used only when it is what let the call through; a call that passed because of
  // opening, shutdown or a changed match leaves the permits to others.
  if (gate.closed && gate.permits > 0 && !shutdown_ && matches_fields(gate.match, fields)) gate.permits -= 1;
  // The gate reference is still valid here because no shown code erases an entry of gates_.
  gate.held -= 1;
}

std::uint64_t Controller::record(LogEntry entry) {
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    // Sequence numbers start at 1 and only grow, so entries stay sorted by seq and 0 never names
    // one.
    seq = entry.seq = next_seq_++;
    counters_[entry.method] += 1;
    if (entry.request_bytes.size() > (1u << 20)) entry.request_bytes.clear();
    log_.push_back(std::move(entry));
    // At most kLogCapacity entries are kept, dropping the oldest, while counters_ keeps counting
    // every call.
    if (log_.size() > kLogCapacity) log_.pop_front();
  }
  // Wakes wait_count, whose predicate reads the counters just raised.
  cv_.notify_all();
  return seq;
}

void Controller::set_status(std::uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  // Entries are in sequence order; a reset may have dropped the entry.
  auto it = std::lower_bound(log_.begin(), log_.end(), seq,
                             [](const LogEntry& e, std::uint64_t s) { return e.seq < s; });
  if (it != log_.end() && it->seq == seq) it->status = status;
}

std::vector<LogEntry> Controller::log(std::string_view method) const {
  std::lock_guard lock(mu_);
  // The entries are copied under the lock, so callers get a snapshot that later records do not
  // change.
  if (method.empty()) return {log_.begin(), log_.end()};
  std::vector<LogEntry> out;
  for (const auto& e : log_) {
    if (e.method == method) out.push_back(e);
  }
  return out;
}

std::map<std::string, std::uint64_t> Controller::counters() const {
  std::lock_guard lock(mu_);
  return {counters_.begin(), counters_.end()};
}

std::uint64_t Controller::count(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(method);
  return it == counters_.end() ? 0 : it->second;
}

bool Controller::wait_count(const std::string& method, std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = counters_.find(method);
    return it != counters_.end() && it->second >= count;
  });
}

void Controller::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // shutdown notifies cv_, so a pending delay ends at once instead of running its full length.
  cv_.wait_for(lock, duration, [&] { return shutdown_; });
}

bool Controller::stopping() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

void Controller::reset() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
    http_faults_.clear();
    log_.clear();
    counters_.clear();
    // Re-seeding means a run that repeats the same calls after a reset meets the same
    // probabilistic faults.
    fault_rng_.seed(kFaultSeed);
    faults_taken_ = 0;
    // Gates are opened but kept. Calls still held wake on the notify below and decrement their own
    // held count.
    for (auto& [name, gate] : gates_) {
      gate.closed = false;
      gate.match = json::object();
      gate.permits = 0;
    }
  }
  cv_.notify_all();
}

void Controller::shutdown() {
  {
    std::lock_guard lock(mu_);
    // reset does not clear this flag, so once set, gates stay open and delays end early for good.
    shutdown_ = true;
  }
  cv_.notify_all();
}

}  // namespace kivo::devserver
