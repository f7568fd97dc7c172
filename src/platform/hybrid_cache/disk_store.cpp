/*
 * Implements the disk tier as append-only region files in one locked directory, with an in-memory
 * index from key hash to region slot, offset, lengths and value checksum. `open` takes the
 * directory and its flock, then either deletes old region files or rebuilds the index with
 * `load_existing`, which checks each region header and runs `scan_region` over the entries.
 * Writers hold `write_mu_` through `append`/`remove` → `write_entry` → `make_room`, which may drop
 * the oldest regions and start a new one. Readers copy a `Location` under a brief shared
 * `index_mu_` and then read without a lock; the `shared_ptr` keeps a dropped region's descriptor
 * open until they finish. Whenever both locks are taken, `write_mu_` comes first.
 */
#include "platform/hybrid_cache/disk_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <vector>

#include "platform/hybrid_cache/checksum.hpp"

namespace kivo::platform {
namespace {

// The first 8 bytes of a region header. The rest of it is the format version at 8, the sequence
// number at 16 and, at 24, a checksum of the first 24 bytes; `load_existing` checks all four.
constexpr char kRegionMagic[8] = {'K', 'I', 'V', 'O', 'C', 'R', 'G', '1'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kEntryMagic = 0x4B43454E;  // "NECK" little-endian: entry start
// Set in an entry's flags word: the key is deleted from this point on, and the entry carries an
// empty value.
constexpr std::uint32_t kTombstone = 1;
// An entry with a longer key is refused by `append`, and `scan_region` ends the region's scan when
// it meets one.
constexpr std::uint32_t kMaxKeyLen = 64 * 1024;
constexpr std::uint64_t kMinRegion = 1ull << 20;
constexpr std::uint64_t kMaxRegion = 64ull << 20;
constexpr std::size_t kReadChunk = 1024 * 1024;  // one read up to 1 MiB; larger values hashed per chunk while cached

// Builds the text for `OpenResult::error` and for events, such as "open <path>: <strerror text>".
std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Fields are copied in host byte order with memcpy, which allows unaligned positions inside header
// buffers.
void put32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint32_t get32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t get64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Loops over short writes and retries on EINTR. On failure it returns false and leaves errno set,
// and callers read errno straight after to tell a full disk from any other error.
bool pwrite_all(PwriteFn write, int fd, const char* data, std::size_t len, std::uint64_t off) {
  while (len > 0) {
    ssize_t n = write(fd, data, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    off += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads up to `len` bytes; returns how many were read (short at end of file), -1 on error.
ssize_t pread_full(int fd, char* data, std::size_t len, std::uint64_t off) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, data + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t system_pwrite(int fd, const void* data, std::size_t len, off_t offset) {
  return ::pwrite(fd, data, len, offset);
}

bool is_full_disk(int err) { return err == ENOSPC || err == EDQUOT; }

// The seq is written as 16 zero-padded lowercase hex digits, so every name is 27 characters and
// `parse_region_name` accepts exactly this form. For example, seq 26 gives
// "region-000000000000001a.dat".
std::string region_file_name(std::uint64_t seq) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "region-%016llx.dat", static_cast<unsigned long long>(seq));
  return buf;
}

// The 27 characters are "region-" (7), then 16 hex digits, then ".dat" (4). Uppercase digits are
// rejected, so only names `region_file_name` could produce are taken as regions.
std::optional<std::uint64_t> parse_region_name(const std::string& name) {
  if (name.size() != 27 || name.rfind("region-", 0) != 0 || name.substr(23) != ".dat") return std::nullopt;
  std::uint64_t seq = 0;
  for (char c : name.substr(7, 16)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    seq = seq * 16 + static_cast<std::uint64_t>(d);
  }
  return seq;
}

// A requested size is raised to at least kMinCapacity and capped at the capacity. Without a
// request it is capacity/16, clamped to 1–64 MiB and capped at the capacity. For example, 16 MiB
// gives 1 MiB, 4 GiB gives 64 MiB, and 512 KiB gives 1 MiB clamped back down to 512 KiB.
std::uint64_t choose_region_size(std::uint64_t capacity, std::uint64_t requested) {
  if (requested != 0) return std::min(std::max(requested, DiskStore::kMinCapacity), capacity);
  std::uint64_t rs = std::clamp(capacity / 16, kMinRegion, kMaxRegion);
  return std::min(rs, capacity);
}

// Fills bytes 0–23 of the 32-byte entry header: magic, flags, key length, value length and value
// checksum. The caller puts the header-and-key checksum at 24, and the key and then the value
// follow the header.
void entry_header(char* h, std::uint32_t flags, std::string_view key, std::uint32_t value_len,
                  std::uint64_t value_sum) {
  put32(h, kEntryMagic);
  put32(h + 4, flags);
  put32(h + 8, static_cast<std::uint32_t>(key.size()));
  put32(h + 12, value_len);
  put64(h + 16, value_sum);
}

// The index holds a 64-bit hash of each key, not the key: reads compare the stored key.
std::uint64_t key_hash(std::string_view key) { return checksum64(key); }

// Covers the first 24 header bytes and the key, but not bytes 24–31 where this checksum itself is
// stored.
std::uint64_t head_checksum(const char* header24, std::string_view key) {
  std::string buf(header24, 24);
  buf.append(key);
  return checksum64(buf);
}

}  // namespace

// Owns one open region file and closes it when the last `shared_ptr` holding it goes away, which
// can be after the store has dropped or closed it.
struct DiskStore::Region {
  int fd = -1;
  std::uint64_t seq = 0;
  std::uint32_t slot = 0;  // its place in region_slots_, named by index entries
  std::string name;        // in the store's directory
  std::filesystem::path path;  // for messages
  // The offset where the next entry goes; it is also this region's share of `usage()`. It is read
  // without `index_mu_` and moves only after a write has fully landed.
  std::atomic<std::uint64_t> end{0};
  ~Region() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Opens the store's directory: relative to the checked parent when one is given, else below its
// parent opened by path. A symbolic link at its name is replaced by a new directory (warning).
Expected<DirHandle, IoError> open_store_dir(const DiskStoreOptions& options) {
  // "a/b/" names b.
  const std::filesystem::path dir = options.dir.has_filename() ? options.dir : options.dir.parent_path();
  // Holds a parent opened here by path, for the time the store directory is being opened.
  DirHandle own_parent;
  const DirHandle* parent = options.parent.get();
  if (parent == nullptr) {
    const std::filesystem::path above = dir.has_parent_path() ? dir.parent_path() : ".";
    if (auto made = make_missing_dirs(above); !made) return Unexpected(made.error());
    auto opened = open_dir_following(above);
    if (!opened) return Unexpected(opened.error());
    own_parent = std::move(*opened);
    parent = &own_parent;
  }
  auto opened = open_private_dir_at(*parent, dir.filename().string());
  if (!opened) return Unexpected(opened.error());
  if (opened->replaced_link) {
    emit(options.events, EventLevel::Warn,
         "disk cache directory was a symbolic link — removed (its target untouched) and made anew",
         {{"cache", options.name}, {"path", options.dir.string()}});
  }
  return std::move(opened->dir);
}

// Opens (making it) the lock file in the store's directory. A symbolic link there is removed
// (its target untouched) and the file made anew.
int open_lock_file(const DirHandle& dir, const DiskStoreOptions& options) {
  // O_NOFOLLOW makes openat fail with ELOOP on a symbolic link, so the link is unlinked and the
  // open is retried. Any other failure returns at once, with errno as openat left it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(dir.fd(), "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != ELOOP) return fd;
    if (::unlinkat(dir.fd(), "lock", 0) != 0 && errno != ENOENT) return -1;
    emit(options.events, EventLevel::Warn,
         "disk cache lock file was a symbolic link — removed (its target untouched) and made anew",
         {{"cache", options.name}, {"path", (options.dir / "lock").string()}});
  }
  // After four links in a row, ELOOP is set for the message `open` builds from errno.
  errno = ELOOP;
  return -1;
}

}  // namespace

DiskStore::OpenResult DiskStore::open(const DiskStoreOptions& options) {
  OpenResult result;
  auto dir = open_store_dir(options);
  if (!dir) {
    result.error = dir.error().text;
    return result;
  }
  const auto lock_path = options.dir / "lock";
  int lock_fd = open_lock_file(*dir, options);
  if (lock_fd < 0) {
    result.error = errno_text("open " + lock_path.string(), errno);
    return result;
  }
  // The lock is non-blocking: EWOULDBLOCK means another holder exists, and the result says so with
  // `locked`, not with an error.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) {
      result.locked = true;
      emit(options.events, EventLevel::Warn,
           "disk cache directory is in use by another cache — running memory-only",
           {{"cache", options.name}, {"path", options.dir.string()}});
      return result;
    }
    result.error = errno_text("lock " + lock_path.string(), err);
    return result;
  }
  if (options.capacity < kMinCapacity) {
    emit(options.events, EventLevel::Warn, "disk cache capacity too small — disk tier stores nothing",
         {{"cache", options.name}, {"capacity", std::to_string(options.capacity)}});
  }
  // A region size of 0 marks a store that keeps nothing. `load_existing` then deletes every region
  // file, and `append` refuses every entry.
  std::uint64_t rs = options.capacity < kMinCapacity ? 0 : choose_region_size(options.capacity, options.region_size);
  std::unique_ptr<DiskStore> store(new DiskStore(options, std::move(*dir), lock_fd, rs));
  if (options.start_empty) {
    // Only names that parse as region files are removed; the lock file and anything else stay.
    for (const auto& name : list_dir_at(store->dir_handle_.fd(), options.dir).value_or(std::vector<std::string>{})) {
      if (parse_region_name(name)) ::unlinkat(store->dir_handle_.fd(), name.c_str(), 0);
    }
  } else if (std::string err = store->load_existing(); !err.empty()) {
    // `store` is destroyed on this return, and its destructor's `close()` releases the flock.
    result.error = std::move(err);
    return result;
  }
  result.store = std::move(store);
  return result;
}

DiskStore::DiskStore(const DiskStoreOptions& options, DirHandle dir, int lock_fd, std::uint64_t region_size)
    : dir_(options.dir),
      name_(options.name),
      events_(options.events),
      dir_handle_(std::move(dir)),
      pwrite_(options.pwrite ? options.pwrite : &system_pwrite),
      capacity_(options.capacity),
      region_size_(region_size),
      lock_fd_(lock_fd) {}

DiskStore::~DiskStore() { close(); }

// Regions are taken in ascending seq order, so a later region's entries and tombstones override
// earlier ones in the index.
std::string DiskStore::load_existing() {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  auto names = list_dir_at(dir_handle_.fd(), dir_);
  if (!names) return names.error().text;
  for (auto& name : *names) {
    if (auto seq = parse_region_name(name)) found.emplace_back(*seq, std::move(name));
  }
  std::sort(found.begin(), found.end());
  const int dfd = dir_handle_.fd();
  for (auto& [seq, name] : found) {
    // `next_seq_` moves past every name found, including files that are skipped or deleted. New
    // regions are created with O_EXCL, so a reused seq would make their creation fail.
    next_seq_ = std::max(next_seq_, seq + 1);
    const std::filesystem::path path = dir_ / name;
    if (region_size_ == 0) {
      ::unlinkat(dfd, name.c_str(), 0);
      continue;
    }
    int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
      emit(events_, EventLevel::Warn, "disk cache region was a symbolic link — removed (its target untouched)",
           {{"cache", name_}, {"path", path.string()}});
      ::unlinkat(dfd, name.c_str(), 0);
      continue;
    }
    if (fd < 0) {
      emit(events_, EventLevel::Warn, "disk cache region unreadable — skipped",
           {{"cache", name_}, {"path", path.string()}, {"err", std::strerror(errno)}});
      continue;
    }
    auto region = std::make_shared<Region>();
    region->fd = fd;
    region->seq = seq;
    region->name = name;
    region->path = path;
    struct stat st {};
    char head[kRegionHeaderSize];
    // The region is rejected unless it is a regular file whose full header has the magic, the
    // format version, the seq from its own name and a matching header checksum.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              pread_full(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
              std::memcmp(head, kRegionMagic, 8) == 0 && get32(head + 8) == kFormatVersion &&
              get64(head + 16) == seq && get64(head + 24) == checksum64(head, 24);
    if (!ok) {
      emit(events_, EventLevel::Warn, "disk cache region damaged — dropped",
           {{"cache", name_}, {"path", path.string()}});
      ::unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
      continue;
    }
    {
      std::unique_lock lk(index_mu_);
      // The region gets its slot before the scan, because the scan writes that slot into each
      // index entry.
      add_region_locked(region);
    }
    scan_region(region, static_cast<std::uint64_t>(st.st_size));
  }
  // A smaller capacity than the last run's: drop the oldest regions until the rest fits.
  std::lock_guard wl(write_mu_);
  while (!regions_.empty() && usage() > capacity()) drop_oldest_region();
  return {};
}

void DiskStore::scan_region(const std::shared_ptr<Region>& region, std::uint64_t file_size) {
  // Sequential scan of entry headers and keys through a window buffer; values are skipped.
  std::vector<char> window(1 << 20);
  std::uint64_t win_start = 0, win_len = 0;
  // Serves reads from a 1 MiB window when the range lies inside it. Otherwise it refills the
  // window starting at `pos`, and a read larger than the window goes straight to `out`. It fails
  // when fewer than `n` bytes exist.
  auto fetch = [&](std::uint64_t pos, std::size_t n, char* out) -> bool {
    if (pos >= win_start && pos + n <= win_start + win_len) {
      std::memcpy(out, window.data() + (pos - win_start), n);
      return true;
    }
    if (n > window.size()) return pread_full(region->fd, out, n, pos) == static_cast<ssize_t>(n);
    ssize_t got = pread_full(region->fd, window.data(), window.size(), pos);
    if (got < 0) return false;
    win_start = pos;
    win_len = static_cast<std::uint64_t>(got);
    if (n > win_len) return false;
    std::memcpy(out, window.data(), n);
    return true;
  };

  std::uint64_t off = kRegionHeaderSize;
  std::string key;
  std::unordered_map<std::uint64_t, IndexEntry> found;
  std::vector<std::uint64_t> tombstones;
  char h[kEntryHeaderSize];
  // The scan stops at the first entry with a wrong magic, an oversized key, an end past the file,
  // a short read or a header checksum mismatch. Values are not checked here; `read_entry` checks
  // them.
  while (off + kEntryHeaderSize <= file_size) {
    if (!fetch(off, kEntryHeaderSize, h) || get32(h) != kEntryMagic) break;
    const std::uint32_t flags = get32(h + 4), klen = get32(h + 8), vlen = get32(h + 12);
    const std::uint64_t size = std::uint64_t{kEntryHeaderSize} + klen + vlen;
    // Bounded by the file, not by today's region size: an earlier run may have used larger ones.
    if (klen > kMaxKeyLen || off + size > file_size) break;
    key.resize(klen);
    if (!fetch(off + kEntryHeaderSize, klen, key.data())) break;
    if (get64(h + 24) != head_checksum(h, key)) break;
    const std::uint64_t kh = key_hash(key);
    if (flags & kTombstone) {
      // A tombstone also removes this region's own earlier entry for the key. A later entry in the
      // region can put the key back into `found`.
      found.erase(kh);
      tombstones.push_back(kh);
    } else {
      // The key is stored right before the value, so the value offset is the entry start + 32 +
      // key length.
      found[kh] = IndexEntry{off + kEntryHeaderSize + klen, get64(h + 16), klen, vlen, region->slot};
    }
    off += size;
  }
  if (off < file_size) {
    emit(events_, EventLevel::Warn, "disk cache region cut at a damaged or partial entry",
         {{"cache", name_}, {"path", region->path.string()}, {"offset", std::to_string(off)}});
    // When truncation fails, `end` is set to at least `region_size_`. `make_room` then never
    // appends to this region again, because end + size > `region_size_` for any entry.
    if (::ftruncate(region->fd, static_cast<off_t>(off)) != 0) off = std::max(region_size_, file_size);  // sealed
  }
  region->end.store(off);
  std::unique_lock lk(index_mu_);
  // Tombstones of this region delete what earlier regions stored; its own entries come after.
  for (const auto& k : tombstones) index_.erase(k);
  for (const auto& [k, entry] : found) index_.insert_or_assign(k, entry);
}

// A freed slot is reused before the vector grows. This is only correct because
// `drop_oldest_region` erases the slot's index entries before releasing it.
void DiskStore::add_region_locked(std::shared_ptr<Region> region) {
  if (free_slots_.empty()) {
    region->slot = static_cast<std::uint32_t>(region_slots_.size());
    region_slots_.push_back(region);
  } else {
    region->slot = free_slots_.back();
    free_slots_.pop_back();
    region_slots_[region->slot] = region;
  }
  regions_.push_back(std::move(region));
}

bool DiskStore::start_region() {
  // The seq is used up even if creation fails, so a failed name is never tried again.
  const std::uint64_t seq = next_seq_++;
  auto region = std::make_shared<Region>();
  region->seq = seq;
  region->name = region_file_name(seq);
  region->path = dir_ / region->name;
  region->fd = ::openat(dir_handle_.fd(), region->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  char head[kRegionHeaderSize] = {};
  std::memcpy(head, kRegionMagic, 8);
  put32(head + 8, kFormatVersion);
  put64(head + 16, seq);
  put64(head + 24, checksum64(head, 24));
  if (region->fd < 0 || !pwrite_all(pwrite_, region->fd, head, sizeof head, 0)) {
    // errno is saved first because `unlinkat` may change it.
    const int err = errno;
    if (region->fd >= 0) ::unlinkat(dir_handle_.fd(), region->name.c_str(), 0);
    if (is_full_disk(err)) {
      // The caller already holds `write_mu_`, as `shrink_after_full_disk` needs.
      shrink_after_full_disk(err);
      return false;
    }
    emit(events_, EventLevel::Error, "disk cache region could not be created — entry not stored",
         {{"cache", name_}, {"path", region->path.string()}, {"err", std::strerror(err)}});
    return false;
  }
  region->end.store(kRegionHeaderSize);
  std::unique_lock lk(index_mu_);
  add_region_locked(std::move(region));
  return true;
}

// The index entries are erased in the same exclusive section that frees the slot, so no reader can
// find an entry whose slot names another region.
void DiskStore::drop_oldest_region() {
  std::shared_ptr<Region> victim;
  {
    std::unique_lock lk(index_mu_);
    if (regions_.empty()) return;
    victim = regions_.front();
    regions_.pop_front();
    index_.erase_region(victim->slot);
    region_slots_[victim->slot] = nullptr;
    free_slots_.push_back(victim->slot);
  }
  // Readers that already hold the region keep its descriptor until they finish.
  ::unlinkat(dir_handle_.fd(), victim->name.c_str(), 0);
}

// The fast path reuses the active region when the entry fits under `region_size_` and the total
// stays within capacity. Otherwise it drops whole oldest regions and starts a new one.
bool DiskStore::make_room(std::uint64_t size) {
  {
    std::shared_lock lk(index_mu_);
    if (!regions_.empty() && regions_.back()->end.load() + size <= region_size_) {
      std::uint64_t used = 0;
      // Sums the `end` values directly, because `usage()` would take `index_mu_` again while it is
      // held here.
      for (const auto& r : regions_) used += r->end.load();
      if (used + size <= capacity()) return true;
    }
  }
  // A new region may grow to region_size_ (or holds one entry larger than that): make that
  // much room, oldest regions first.
  const std::uint64_t need = std::max(region_size_, std::uint64_t{kRegionHeaderSize} + size);
  while (!regions_.empty() && usage() + need > capacity()) drop_oldest_region();
  return start_region();
}

bool DiskStore::write_entry(std::string_view key, std::string_view value, std::uint32_t flags) {
  const std::uint64_t size = std::uint64_t{kEntryHeaderSize} + key.size() + value.size();
  if (!make_room(size)) return false;
  std::shared_ptr<Region> region;
  {
    std::shared_lock lk(index_mu_);
    region = regions_.back();
  }
  // Only a writer holding `write_mu_` moves `end`, so this offset stays this writer's until the
  // `store` below.
  const std::uint64_t off = region->end.load();
  const std::uint64_t value_sum = checksum64(value);
  std::string head(kEntryHeaderSize, '\0');
  entry_header(head.data(), flags, key, static_cast<std::uint32_t>(value.size()), value_sum);
  put64(head.data() + 24, head_checksum(head.data(), key));
  head.append(key);
  // The header with the key, then the value, are two writes. `end` and the index change only after
  // both succeed, so readers and `usage()` never see a partial entry.
  if (!pwrite_all(pwrite_, region->fd, head.data(), head.size(), off) ||
      !pwrite_all(pwrite_, region->fd, value.data(), value.size(), off + head.size())) {
    const int err = errno;
    {
      std::unique_lock lk(index_mu_);
      // After a failed write the key misses; it does not return the older value.
      index_.erase(key_hash(key));
    }
    // Give back what the torn entry took; the region ends where it did.
    if (::ftruncate(region->fd, static_cast<off_t>(off)) != 0) region->end.store(region_size_);  // sealed
    if (is_full_disk(err)) {
      shrink_after_full_disk(err);
      return false;
    }
    emit(events_, EventLevel::Error, "disk cache write failed — entry not stored",
         {{"cache", name_}, {"path", region->path.string()}, {"err", std::strerror(err)}});
    return false;
  }
  // `end` is published before the index points at the new offset, so an indexed entry always lies
  // below `end`.
  region->end.store(off + size);
  std::unique_lock lk(index_mu_);
  if (flags & kTombstone) {
    index_.erase(key_hash(key));
  } else {
    index_.insert_or_assign(key_hash(key), IndexEntry{off + head.size(), value_sum, static_cast<std::uint32_t>(key.size()),
                                                      static_cast<std::uint32_t>(value.size()), region->slot});
  }
  return true;
}

bool DiskStore::append(std::string_view key, std::string_view value) {
  std::lock_guard wl(write_mu_);
  if (closed_ || region_size_ == 0) return false;
  // Only a tombstone is written here, so a key that was present does not keep its older value.
  if (capacity() < region_size_) {  // shrunk to nothing by a full disk
    if (contains(key)) write_entry(key, {}, kTombstone);
    return false;
  }
  const std::uint64_t size = std::uint64_t{kEntryHeaderSize} + key.size() + value.size();
  // An entry larger than a region gets a region of its own, up to half the capacity.
  if (key.size() > kMaxKeyLen || size + kRegionHeaderSize > std::max(region_size_, capacity() / 2) ||
      value.size() > UINT32_MAX) {
    if (contains(key)) write_entry(key, {}, kTombstone);  // never leave an older value behind
    return false;
  }
  return write_entry(key, value, 0);
}

// For example, with 10 MiB held and 1 MiB regions, the capacity becomes 5 MiB and the oldest
// regions go until usage is ≤ 5 MiB. With 1.5 MiB held the target of 0.75 MiB is below one region,
// so the capacity becomes 0.
void DiskStore::shrink_after_full_disk(int err) {
  // Half of what the store holds, whole regions only; under one region it stores nothing more.
  const std::uint64_t held = usage();
  std::uint64_t target = held / 2;
  if (target < region_size_) target = 0;
  // The capacity is only ever lowered: `std::min` keeps any smaller value already set.
  capacity_.store(std::min(target, capacity()), std::memory_order_relaxed);
  while (!regions_.empty() && usage() > capacity()) drop_oldest_region();
  emit(events_, EventLevel::Warn, "disk cache met a full disk — shrunk to leave room on the volume",
       {{"cache", name_}, {"path", dir_.string()}, {"err", std::strerror(err)},
        {"held", std::to_string(held)}, {"capacity", std::to_string(capacity())}});
}

std::optional<ByteBuffer> DiskStore::read(std::string_view key) {
  // SIZE_MAX means no size limit on the value.
  InPlaceRead r = read_entry(key, false, SIZE_MAX);
  if (r.status != InPlaceRead::Status::kHit) return std::nullopt;
  return std::move(r.value);
}

DiskStore::InPlaceRead DiskStore::read_in_place(std::string_view key, std::size_t max_value) {
  return read_entry(key, true, max_value);
}

DiskStore::InPlaceRead DiskStore::read_entry(std::string_view key, bool nowait, std::size_t max_value) {
  using Status = InPlaceRead::Status;
  const std::uint64_t kh = key_hash(key);
  Location loc;
  {
    std::shared_lock lk(index_mu_);
    const IndexEntry* e = index_.find(kh);
    // An empty result is a miss: Status defaults to kMiss.
    if (!e) return {};
    // The region `shared_ptr` is copied here, so the descriptor stays open for the unlocked reads
    // below even if the region is dropped meanwhile.
    loc = Location{region_slots_[e->region], e->value_offset, e->key_len, e->value_len, e->value_sum};
  }
  // A length mismatch rules out the key without any I/O.
  if (loc.key_len != key.size()) return {};  // another key with the same hash
  if (nowait && (loc.value_len > max_value || !nowait_reads_.load(std::memory_order_relaxed))) {
    return {Status::kNeedsIo, {}};
  }
  // Keys up to 64 bytes are read into the stack buffer; longer ones get a heap string.
  char small[64];
  std::string large;
  char* stored_key = small;
  if (key.size() > sizeof small) {
    large.resize(key.size());
    stored_key = large.data();
  }
  // One read of the stored key and the value (its first chunk, for a large one); a large value
  // is read and hashed chunk by chunk, while each chunk is still in the processor's cache.
  // Without waiting, anything short of every byte means "not all cached": the blocking read
  // decides (a short read there is a cut file, a real fault).
  ByteBuffer buf(loc.value_len);
  const int fd = loc.region->fd;
  // The key sits directly before the value, so one preadv at this offset fills both the key buffer
  // and the first value chunk.
  const std::uint64_t at = loc.value_offset - loc.key_len;
  const std::size_t first = std::min<std::size_t>(loc.value_len, kReadChunk);
  iovec iov[2] = {{stored_key, loc.key_len}, {buf.data(), first}};
  const ssize_t want = static_cast<ssize_t>(loc.key_len + first);
  ssize_t got = nowait ? ::preadv2(fd, iov, 2, static_cast<off_t>(at), RWF_NOWAIT)
                       : ::preadv(fd, iov, 2, static_cast<off_t>(at));
  if (nowait && got != want) {
    // These errors mean the file system cannot do RWF_NOWAIT at all, so later in-place reads
    // answer kNeedsIo without trying.
    if (got < 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) nowait_reads_.store(false, std::memory_order_relaxed);
    return {Status::kNeedsIo, {}};
  }
  bool ok = got >= static_cast<ssize_t>(loc.key_len);
  std::size_t have = ok ? static_cast<std::size_t>(got) - loc.key_len : 0;
  // `have` is the number of value bytes received after the key.
  if (ok && have < first) {  // short read (a signal, or the file was cut): finish the chunk
    ssize_t more = pread_full(fd, buf.data() + have, first - have, loc.value_offset + have);
    ok = more == static_cast<ssize_t>(first - have);
    have = first;
  }
  std::uint64_t sum = 0;
  // For example, a 2.5 MiB value is hashed as the first 1 MiB, then 1 MiB, then 0.5 MiB; a value
  // of 1 MiB or less is hashed in one call.
  if (ok && first == loc.value_len) {
    sum = checksum64(buf.data(), buf.size());
  } else if (ok) {
    Checksum64 stream;
    stream.update(buf.data(), first);
    for (std::size_t off = first; ok && off < loc.value_len; off += kReadChunk) {
      const std::size_t n = std::min<std::size_t>(kReadChunk, loc.value_len - off);
      const off_t pos = static_cast<off_t>(loc.value_offset + off);
      if (nowait) {
        iovec chunk{buf.data() + off, n};
        if (::preadv2(fd, &chunk, 1, pos, RWF_NOWAIT) != static_cast<ssize_t>(n)) return {Status::kNeedsIo, {}};
      } else {
        ok = pread_full(fd, buf.data() + off, n, static_cast<std::uint64_t>(pos)) == static_cast<ssize_t>(n);
      }
      stream.update(buf.data() + off, n);
    }
    sum = stream.digest();
  }
  if (!ok || sum != loc.value_sum) {
    // An in-place read never drops or writes anything on disk.
    if (nowait) return {Status::kNeedsIo, {}};  // `read` checks again and drops the entry
    drop_corrupt(key, loc);
    return {};
  }
  // The checksums are compared before the keys, so a checksum failure drops the entry even when
  // the stored key belongs to another key with the same hash.
  if (std::memcmp(stored_key, key.data(), key.size()) != 0) return {};  // hash collision
  return {Status::kHit, std::move(buf)};
}

void DiskStore::drop_corrupt(std::string_view key, const Location& seen) {
  emit(events_, EventLevel::Warn, "disk cache entry corrupt or truncated — dropped",
       {{"cache", name_}, {"path", seen.region->path.string()},
        {"offset", std::to_string(seen.value_offset)}});
  // Takes `write_mu_` before `index_mu_`, in the same order as the writers.
  std::lock_guard wl(write_mu_);
  {
    std::shared_lock lk(index_mu_);
    const IndexEntry* e = index_.find(key_hash(key));
    // The entry is dropped only if the index still points to the location that failed, so a newer
    // value of the key written since the read is kept.
    if (!e || e->region != seen.region->slot || e->value_offset != seen.value_offset)
      return;  // already replaced or dropped
  }
  // If the tombstone cannot be written, the key is forgotten in memory only.
  if (closed_ || !write_entry(key, {}, kTombstone)) {
    std::unique_lock lk(index_mu_);
    index_.erase(key_hash(key));
  }
}

bool DiskStore::contains(std::string_view key) const {
  std::shared_lock lk(index_mu_);
  return index_.find(key_hash(key)) != nullptr;
}

void DiskStore::remove(std::string_view key) {
  std::lock_guard wl(write_mu_);
  // A tombstone is written only for a key that is present, so removing an absent key touches no
  // file.
  if (closed_ || !contains(key)) return;
  if (!write_entry(key, {}, kTombstone)) {
    std::unique_lock lk(index_mu_);
    index_.erase(key_hash(key));
  }
}

// Counts each region's bytes up to its `end`, headers included; this is the figure compared with
// the capacity.
std::uint64_t DiskStore::usage() const {
  std::shared_lock lk(index_mu_);
  std::uint64_t total = 0;
  for (const auto& r : regions_) total += r->end.load();
  return total;
}

std::size_t DiskStore::entries() const {
  std::shared_lock lk(index_mu_);
  return index_.size();
}

std::size_t DiskStore::live_regions() const {
  std::shared_lock lk(index_mu_);
  return regions_.size();
}

void DiskStore::close() {
  std::lock_guard wl(write_mu_);
  if (closed_) return;
  closed_ = true;
  {
    std::unique_lock lk(index_mu_);
    index_.clear();
    // Clearing these releases the store's references to the regions; each file closes once no
    // reader holds its region.
    regions_.clear();
    region_slots_.clear();
    free_slots_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
}

}  // namespace kivo::platform
