// KivoLL::create and the write buffer's cell.
#include <utility>

#include "client/rest/http_client.hpp"
#include "client/rest/traceparent.hpp"
#include "core/kivo_data/cache/metrics.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "core/kivo_ll/engine_wal_backend.hpp"
#include "core/kivo_ll/heaps/heap_dir.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/write_buffer/leaky_bucket.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/hybrid_cache/events.hpp"
#include "platform/panic.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// Prefix of the temporary directory for the local-only heap when no disk cache is set; it is also
// passed to remove_dead_temp_dirs to clear leftovers.
constexpr std::string_view kEphemeralTempPrefix = "kivofs-ephemeral";
// Prefix of the temporary directory made for the write buffer when its resolved directory is the
// shared default one.
constexpr std::string_view kWalTempPrefix = "kivofs-wal";

// The organisation's service client: the options' factory, else a client with the
// configuration's endpoints, the trace-context middleware and (when given) the options' retry.
platform::Expected<std::shared_ptr<client::ServiceClient>, client::TransportError> make_org_client(
    const OrgConfig& org, const EngineConfig& config, const EngineOptions& options) {
  // A supplied factory replaces the whole builder path, so neither the trace-context middleware
  // nor the options' retry is applied to its clients.
  if (options.make_client) return options.make_client(org, config);
  client::ServiceClientBuilder builder;
  // The "/v1" suffix is appended here, which is why the configured base URL is kept without it.
  builder.api_key(client::SecretText(org.api_key))
      .api_base_url(config.api_base_url + "/v1")
      .vcs_url(config.vcs_url)
      .http_client(client::rest::HttpClient::make({std::make_shared<client::rest::TraceparentMiddleware>()}));
  if (options.retry) builder.retry_config(*options.retry);
  // A build failure comes back as a TransportError, which insert_root_and_orgs logs and skips
  // rather than failing the engine.
  return builder.build();
}

// crtime and mtime are read from the clock in two separate calls, so they can differ slightly; the
// owner comes from the configuration.
Inode directory_record(InodeNo addr, std::optional<InodeNo> parent, std::string name, const EngineConfig& config,
                       platform::Clock& clock) {
  Inode record;
  record.attr.parent = parent;
  record.attr.crtime = clock.now_wall();
  record.attr.mtime = clock.now_wall();
  record.attr.addr = addr;
  record.attr.size = 0;
  record.attr.uid = config.uid;
  record.attr.gid = config.gid;
  record.attr.perm = 0755;
  record.attr.itype = InodeType::kDirectory;
  record.name = std::move(name);
  record.backing = InodeBacking::synthetic();
  return record;
}

}  // namespace

Task<LlResult<std::shared_ptr<KivoLL>>> KivoLL::create(EngineConfig config, InvalidationCallback invalidate,
                                                       EngineOptions options) {
  // The span covers the whole build, and a failure from build is passed through fail with it
  // before being returned.
  tracing::Span span(Level::Debug, kLlTarget, "new");
  LlResult<std::shared_ptr<KivoLL>> built = co_await build(std::move(config), std::move(invalidate), std::move(options));
  if (!built) co_return fail(span, std::move(built.error()));
  co_return built;
}

Task<LlResult<std::shared_ptr<KivoLL>>> KivoLL::build(EngineConfig config, InvalidationCallback invalidate,
                                                      EngineOptions options) {
  // An injected clock is shared by the data layer and the engine alike; without one, the shared
  // system clock is used.
  std::shared_ptr<platform::Clock> clock = options.clock ? options.clock : platform::SystemClock::shared();

  KivoDataOptions data_options;
  data_options.memory = config.cache_memory;
  data_options.disk = config.disk_cache;
  data_options.access_mode = config.access_mode;
  data_options.registry = options.registry;
  data_options.ignore_environment = options.ignore_environment;
  data_options.clock = clock;
  // The data layer is made first: if it fails, its error is wrapped as LlError::data and no engine
  // is assembled.
  DataResult<std::shared_ptr<KivoData>> data = co_await KivoData::create(std::move(data_options));
  if (!data) co_return Unexpected(LlError::data(std::move(data.error())));

  // Nobody reaches the engine before it is returned: its parts are filled in place.
  Parts parts;
  parts.config = std::move(config);
  parts.data = std::move(*data);
  parts.clock = std::move(clock);
  parts.invalidate = std::move(invalidate);
  // The engine is owned by a shared_ptr from here on, which the weak_from_this call in
  // start_write_buffer depends on.
  std::shared_ptr<KivoLL> engine = assemble(std::move(parts));

  // Either failure returns only the error, so the partly built engine is dropped here.
  if (LlResult<void> inserted = engine->insert_root_and_orgs(options); !inserted)
    co_return Unexpected(std::move(inserted.error()));
  if (LlResult<void> built = co_await engine->build_caches_and_heaps(); !built)
    co_return Unexpected(std::move(built.error()));
  co_return engine;
}

LlResult<void> KivoLL::insert_root_and_orgs(const EngineOptions& options) {
  // The root takes its number before any organisation, so it gets the first number this engine
  // hands out.
  const InodeNo root_addr = take_addr();
  if (!itable_.insert_new(directory_record(root_addr, std::nullopt, "", config_, *clock_)))
    return Unexpected(LlError::fault("failed to insert root inode into itable"));

  // Organisation inodes are numbered in configuration order. A failed client only logs an error
  // and moves on, while a failed table insert aborts construction.
  for (const OrgConfig& org : config_.orgs) {
    // The number is taken first: an organisation left out still uses one up.
    const InodeNo addr = take_addr();
    auto client = make_org_client(org, config_, options);
    if (!client) {
      tracing::event(Level::Error, kLlTarget, "failed to create a kivo client for org " + org.name + ". skipping...");
      continue;
    }
    if (!itable_.insert_new(directory_record(addr, root_addr, org.name, config_, *clock_)))
      return Unexpected(LlError::internal("failed to insert org inode for " + org.name + " into itable"));
    // The name map and the data layer learn of an organisation only after its inode is in the
    // table.
    org_map_.insert(org.name, addr);
    data_->add_org_sync(org.name, std::move(*client), org.mounted_repos);
  }
  return {};
}

Task<LlResult<void>> KivoLL::build_caches_and_heaps() {
  // An automatic memory setting passes no explicit size, leaving conflicts_cache_sizes to choose
  // one.
  const std::optional<std::uint64_t> explicit_memory =
      config_.cache_memory.is_auto() ? std::nullopt : std::optional<std::uint64_t>(config_.cache_memory.bytes);
  const bool has_disk = config_.disk_cache.kind != DiskCacheSetting::Kind::Disabled;
  ConflictsCacheSizes sizes = conflicts_cache_sizes(
      explicit_memory, config_.disk_cache,
      has_disk ? volume_free_bytes(config_.disk_cache.path) : std::optional<std::uint64_t>());
  if (sizes.disk) sizes.disk->parent = data_->disk_root();  // opened relative to the checked root

  if (config_.prefetch.enabled) {
    // The prefetcher's budget is the blob store's memory capacity plus its disk bytes.
    const std::uint64_t cap = data_->blobs()->memory_capacity() + data_->blob_disk_bytes();
    prefetcher_ = Prefetcher::create(data_, config_.prefetch, cap);
  }

  // The conflicts cache gets its own registry fed from the data layer's metrics and reports events
  // under the engine's tracing target.
  auto conflicts = co_await build_conflicts_cache(std::make_unique<InMemoryRegistry>(data_->metrics()),
                                                  std::move(sizes.disk), sizes.memory,
                                                  platform::tracing_events(std::string(kLlTarget)));
  if (!conflicts) co_return Unexpected(LlError::data(std::move(conflicts.error())));
  conflicts_ = std::move(*conflicts);

  // The local-only heap. Under a disk cache its directory name is fixed; a second engine on the
  // same path gets a private sibling of "heap_chunks" (HeapDir) instead of wiping ours.
  std::filesystem::path ephemeral_dir;
  // A disk cache keeps the ephemeral directory under its own path. Otherwise a fresh temporary one
  // is made and remembered in own_ephemeral_dir_ so that remove_local_files can delete it.
  if (has_disk) {
    ephemeral_dir = std::filesystem::path(config_.disk_cache.path) / "ephemeral";
    if (auto made = make_private_dirs(ephemeral_dir); !made) co_return Unexpected(LlError::system(made.error().text));
  } else {
    // Directories of engines in processes that crashed: nothing ever replays them.
    remove_dead_temp_dirs({kEphemeralTempPrefix, kWalTempPrefix});
    auto made = unique_temp_dir(kEphemeralTempPrefix);
    if (!made) co_return Unexpected(LlError::system(made.error().text));
    ephemeral_dir = std::move(*made);
    own_ephemeral_dir_ = ephemeral_dir;
  }
  auto ephemeral = EphemeralHeap::create(ephemeral_dir / kEphemeralChunkDir, kEphemeralFirstChunk);
  if (!ephemeral) co_return Unexpected(fault_from_error(ephemeral.error()));
  ephemeral_ = std::move(*ephemeral);
  // names_ receives a raw pointer to the heap, which stays owned by ephemeral_.
  names_.attach_local_tree(ephemeral_.get());

  // The write buffer's heap: the resolved directory, or a fresh one of ours in place of the
  // shared default name.
  std::filesystem::path wal_dir = resolve_wal_dir(config_.wal, config_.disk_cache);
  // Example: with no disk cache and the default "/tmp/kivofs-wal", a unique kivofs-wal temporary
  // directory is made instead, so engines do not share the default one.
  if (is_default_wal_dir(wal_dir)) {
    auto made = unique_temp_dir(kWalTempPrefix);
    if (!made) co_return Unexpected(LlError::system(made.error().text));
    wal_dir = std::move(*made);
  }
  // chunk_size sets the heap's first and minimum chunk; a failure here is reported as a system
  // error.
  auto heap = MmapHeap::create(wal_dir, config_.wal.chunk_size);
  if (!heap) co_return Unexpected(LlError::system(heap.error().text));
  co_return start_write_buffer(std::move(*heap));
}

LlResult<void> KivoLL::start_write_buffer(MmapHeap heap) {
  // The backend holds only a weak reference to this engine, so the buffer it belongs to does not
  // keep the engine alive.
  auto wal = std::make_shared<WriteWal>(std::move(heap), config_.wal, std::make_unique<EngineWalBackend>(weak_from_this()),
                                        clock_);
  // The LeakyBucket is started on the buffer before init_file_wal stores it in file_wal_.
  LeakyBucket::start(wal);
  return init_file_wal(std::move(wal));
}

LlResult<void> KivoLL::init_file_wal(std::shared_ptr<WriteWal> wal) {
  // A second call fails rather than replacing a buffer that is already running.
  if (file_wal_) return Unexpected(LlError::fault("file_wal already initialized"));
  file_wal_ = std::move(wal);
  return {};
}

// Each removal is skipped when its part is absent, so this can run whether or not every part was
// built.
void KivoLL::remove_local_files() {
  if (file_wal_) file_wal_->remove_files();
  if (ephemeral_) ephemeral_->heap().remove_files();
  if (!own_ephemeral_dir_.empty()) {
    std::error_code ignored;  // left in place when anything else is in it
    // std::filesystem::remove deletes only an empty directory, and its error_code overload keeps a
    // failure silent.
    std::filesystem::remove(own_ephemeral_dir_, ignored);
  }
}

WriteWal& KivoLL::file_wal() const {
  // A missing buffer here breaks construction's invariant, so it is reported as a thrown Panic
  // rather than an error result.
  if (!file_wal_) throw platform::Panic("file_wal must be initialized in KivoLL::new");
  return *file_wal_;
}

}  // namespace kivo::core::ll
