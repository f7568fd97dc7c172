// Test control of the local service: fault injection per method, gates that hold calls until a test
// releases them, the request log and call counters; and the store as tests seed and check it (adding
// a repository, the pruning option, reading trees, files and history with inspect.hpp). The gRPC
// service and the REST routes consult it on every call; tests drive it in-process (this class) or over
// the control HTTP port (control_http.hpp), which speaks the same JSON as to_json/from_json below.
//
// Method names: the gRPC methods by their proto names ("GetBlob", "ApplyOps", ...), the REST routes as
// "list_repos" and "get_repo"; "*" in a fault matches every method of its transport.
// Thread-safe: one mutex and one condition variable; calls held at a gate wait on the condition variable.
// The store is the server's (it outlives the controller and locks itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inspect.hpp"
#include "store.hpp"

namespace kivo::devserver {

// What to do to the next matching gRPC calls. Everything is optional; a fault with only a delay delays.
struct GrpcFault {
  std::string method = "*";
  int times = 1;     // how many calls it applies to; -1 for every call until cleared
  int skip = 0;      // matching calls that pass untouched before it applies
  // The chance that a matching call (past `skip`) is hit. A call it spares goes on to later faults and
  // does not use up `times`. The draws come from one generator with a fixed seed (re-seeded at reset),
  // so a run that makes the same calls in the same order meets the same faults.
  double probability = 1.0;
  int delay_ms = 0;  // wait before answering
  int status = 0;    // non-zero: answer this gRPC status code instead of the reply
  std::string message = "injected fault";
  bool after_apply = false;  // with status: run the call first (its effects stay), then answer the status
  int break_after_chunks = -1;  // GetBlob: send this many chunks, then end with `status` (14 when 0)
  int chunks_after_eof = 0;     // GetBlob: send this many more chunks after the one marked eof
  bool stall_after_eof = false;  // GetBlob: after the chunks, end the stream only when the client cancels it
  std::int64_t oversized_bytes = 0;  // pad the reply (GetBlob: the first chunk) to more than this many bytes
  std::string compression;  // compress the reply: "gzip" or "deflate" (if the client accepts it)
  // Reply rewrites, applied in order. "empty" clears the whole reply; "clear:<path>" clears a field;
  // "id_length:<path>:<n>" makes an id wrapper's value n bytes long. <path> is dotted field names from
  // the reply ("commit.tree_oid", "change.current_commit.oid", "refs.target_oid"; a repeated field
  // means its first element).
  std::vector<std::string> malformed;
  // Which calls of the method it applies to: those whose request fields (as the log shows them)
  // hold every member of this object (matches_fields). Empty: every call.
  nlohmann::json match = nlohmann::json::object();
};

// Whether a request's fields (message_to_json) hold `pattern`: every member of an object pattern is
// present and holds the member's pattern in turn; every element of an array pattern is held by some
// element of the array (an ApplyOps with a move among its operations: {"ops": [{"move_path": {}}]});
// any other value must be equal. An empty object pattern matches everything.
bool matches_fields(const nlohmann::json& pattern, const nlohmann::json& fields);

// What to do to the next matching REST calls.
struct HttpFault {
  std::string route = "*";
  int times = 1;
  int skip = 0;
  int delay_ms = 0;
  int status = 0;  // non-zero: answer this HTTP status
  std::optional<std::string> body;          // replaces the body (also of a normal answer)
  std::optional<std::string> content_type;  // replaces the content type
};

struct LogEntry {
  std::uint64_t seq = 0;
  std::string transport;  // "grpc" or "http"
  std::string method;
  nlohmann::json fields = nlohmann::json::object();  // decoded request; bytes as lower-case hex
  std::vector<std::pair<std::string, std::string>> metadata;  // headers as received (authorization included)
  std::string request_bytes;  // the serialized request (gRPC; empty above 1 MiB), or the request target (REST)
  int status = -1;            // the answer: a gRPC code or an HTTP status; -1 while in flight
};

nlohmann::json to_json(const GrpcFault& f);
nlohmann::json to_json(const HttpFault& f);
nlohmann::json to_json(const LogEntry& e);
// Throws nlohmann::json::exception on a malformed value.
GrpcFault grpc_fault_from_json(const nlohmann::json& j);
HttpFault http_fault_from_json(const nlohmann::json& j);

class Controller {
 public:
  // `fixture_dir`: where "dir" trees of added repositories are read from; none refuses them.
  explicit Controller(Store& store, std::optional<std::filesystem::path> fixture_dir = std::nullopt);

  // ---- the store ----
  // Adds one repository object of the fixture format to `org` (made when missing), all or nothing;
  // gRPC and REST see it at once. ALREADY_EXISTS for a name or id in use, INVALID_ARGUMENT for a
  // malformed object. A store reset forgets it (the fixture is reloaded).
  Result<RepoRecord> add_repo(const std::string& org, const nlohmann::json& repo);
  // Pruning of directories that an ApplyOps operation leaves empty; a store reset restores the
  // server's configured value.
  void set_prune_empty_dirs(bool on);
  bool prune_empty_dirs() const;
  // The repository `repo` of `org` at a revision (inspect.hpp); NOT_FOUND for unknown names.
  Result<RepoTree> tree(const std::string& org, const std::string& repo, const Revision& at = {}) const;
  Result<std::string> read_file(const std::string& org, const std::string& repo, const std::string& path,
                                const Revision& at = {}) const;
  Result<std::string> read_blob(const std::string& org, const std::string& repo, const Oid& blob) const;
  Result<RepoHistory> history(const std::string& org, const std::string& repo) const;

  // ---- faults ----
  void add_fault(GrpcFault fault);
  void add_http_fault(HttpFault fault);
  void clear_faults();
  // For the servers: the fault for this call, if one matches (uses it up once). `fields` are the
  // request's fields as logged, for faults that match on them.
  std::optional<GrpcFault> take_fault(std::string_view method,
                                      const nlohmann::json& fields = nlohmann::json::object());
  std::optional<HttpFault> take_http_fault(std::string_view route);
  // How many gRPC faults calls have met since the last reset.
  std::uint64_t faults_taken() const;

  // ---- gates ----
  // A closed gate holds every call of `method` at its start until it is released or the gate opens;
  // with a non-empty `match`, only the calls whose request fields hold it (matches_fields): the
  // others pass, and `held` counts only what the gate holds. Closing a closed gate replaces its match.
  void close_gate(const std::string& method, nlohmann::json match = nlohmann::json::object());
  void open_gate(const std::string& method);  // lets every held and later call through
  void release(const std::string& method, int count = 1);  // lets `count` held or arriving calls through
  int held(const std::string& method) const;
  // Waits until at least `count` calls of `method` are held; false on timeout.
  bool wait_held(const std::string& method, int count, std::chrono::milliseconds timeout);
  // For the servers: blocks while the method's gate is closed to a call with these fields.
  void pass_gate(const std::string& method, const nlohmann::json& fields = nlohmann::json::object());

  // ---- request log and counters ----
  // The log keeps the latest kLogCapacity entries; counters count every call.
  static constexpr std::size_t kLogCapacity = 20000;
  std::uint64_t record(LogEntry entry);
  void set_status(std::uint64_t seq, int status);
  std::vector<LogEntry> log(std::string_view method = {}) const;  // empty: every entry
  std::map<std::string, std::uint64_t> counters() const;
  std::uint64_t count(std::string_view method) const;
  // Waits until `method` has been called at least `count` times; false on timeout.
  bool wait_count(const std::string& method, std::uint64_t count, std::chrono::milliseconds timeout);

  // Sleeps like an injected delay: returns early once the server stops.
  void sleep_for(std::chrono::milliseconds duration);
  bool stopping() const;

  // Clears faults, log and counters and opens every gate.
  void reset();
  // Opens every gate for good (server stopping).
  void shutdown();

 private:
  struct Gate {
    bool closed = false;
    nlohmann::json match = nlohmann::json::object();
    int held = 0;
    int permits = 0;
  };
  Store& store_;
  std::optional<std::filesystem::path> fixture_dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GrpcFault> faults_;
  std::vector<HttpFault> http_faults_;
  static constexpr std::uint64_t kFaultSeed = 0x6b69766f;
  std::mt19937_64 fault_rng_{kFaultSeed};
  std::uint64_t faults_taken_ = 0;
  std::map<std::string, Gate, std::less<>> gates_;
  std::deque<LogEntry> log_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  std::uint64_t next_seq_ = 1;
  bool shutdown_ = false;
};

}  // namespace kivo::devserver
