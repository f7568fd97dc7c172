// Tree listings and blob reads through the caches.
#include <array>
#include <cstring>
#include <future>
#include <thread>

#include "data_fixture.hpp"
#include "patience.hpp"
#include "platform/tracing.hpp"
#include "task_future.hpp"

namespace kivo::core::testing {
namespace {

class DataReadsTest : public DataTest {};

TEST_F(DataReadsTest, EmptyTreeIsListedWithoutStateOrService) {
  auto data = make_data();
  auto listing = run(data->list_tree("acme", "nowhere", EMPTY_TREE_OID));
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
  EXPECT_TRUE(control().log().empty());
}

TEST_F(DataReadsTest, MultiPageListingIsCompleteCachedAndHandedOutAsCopies) {
  auto data = open_web();
  const auto root = root_tree("main");
  control().reset();
  auto first = run(data->list_tree("acme", "web", root));
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(control().count("ListTree"), 2u);  // pages of 2 entries
  std::vector<std::string> names;
  for (const auto& e : *first) names.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), ".gitignore");
  EXPECT_EQ(entry(*first, "src").kind, client::TreeEntryKind::kDirectory);
  EXPECT_EQ(entry(*first, "link").kind, client::TreeEntryKind::kSymlink);

  first->clear();  // the caller's copy
  const auto calls = control().count("ListTree");
  auto second = run(data->list_tree("acme", "web", root));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), names.size());
  EXPECT_EQ(control().count("ListTree"), calls);
}

TEST_F(DataReadsTest, FailureOnSecondPageCachesNothing) {
  auto data = open_web();
  const auto root = root_tree("main");
  control().reset();
  control().add_fault({.method = "ListTree", .skip = 1, .status = 5, .message = "page lost"});
  auto failed = run(data->list_tree("acme", "web", root));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "list_tree on " + client::to_hex(root) + " in acme/web: " +
                                           to_string(std::get<DataError::Sdk>(failed.error().value).inner.source));
  EXPECT_TRUE(to_string(failed.error()).find("page lost") != std::string::npos);
  EXPECT_EQ(control().count("ListTree"), 2u);

  auto again = run(data->list_tree("acme", "web", root));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(control().count("ListTree"), 2u + (again->size() + 1) / 2);
}

TEST_F(DataReadsTest, CachedTreesAndBlobsServeOtherRepositoriesAndNeedNoState) {
  auto data = open_web();
  auto web_root = run(data->list_tree("acme", "web", root_tree("main")));
  ASSERT_TRUE(web_root.has_value());
  const auto src = tree_of(entry(*web_root, "src"));
  const auto readme = blob_of(entry(*web_root, "README.md"));
  ASSERT_TRUE(run(data->list_tree("acme", "web", src)).has_value());
  ASSERT_TRUE(run(data->read_blob("acme", "web", readme, 0, 0)).has_value());
  control().reset();

  // "api" holds the same src tree and README blob; it was never opened.
  auto listed = run(data->list_tree("acme", "api", src));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(run(data->read_blob("acme", "api", readme, 0, 0)).value(), "hello\n");
  EXPECT_TRUE(control().log().empty());

  // A miss on a repository without state fails with the state's error.
  auto miss = run(data->read_blob("acme", "api", blob_of(entry(*web_root, "keep.log")), 0, 0));
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(to_string(miss.error()).starts_with("internal kivo bug: repo state not initialized"));
}

TEST_F(DataReadsTest, BlobRanges) {
  auto data = open_web();
  auto root = run(data->list_tree("acme", "web", root_tree("main")));
  const auto ten = blob_of(entry(*root, "ten.bin"));
  const auto empty = blob_of(entry(*root, "empty.bin"));
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, "0123456789"}, Case{4, 0, "456789"}, Case{4, 3, "456"}, Case{8, 5, "89"},
                        Case{10, 1, ""}, Case{11, 0, ""}, Case{3, kMax, "3456789"}, Case{kMax, kMax, ""}}) {
    auto got = run(data->read_blob("acme", "web", ten, c.offset, c.length));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
  }
  for (std::uint64_t off : {0, 1, 5}) EXPECT_EQ(run(data->read_blob("acme", "web", empty, off, 3)).value(), "");
  EXPECT_EQ(control().count("GetBlob"), 2u);  // each blob fetched once, whole
}

TEST_F(DataReadsTest, BlobDownloadFailureNamesTheBlob) {
  auto data = open_web();
  auto root = run(data->list_tree("acme", "web", root_tree("main")));
  const auto readme = blob_of(entry(*root, "README.md"));
  control().add_fault({.method = "GetBlob", .status = 5, .message = "no blob"});
  auto failed = run(data->read_blob("acme", "web", readme, 0, 0));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("get_blob on " + client::to_hex(readme) + " in acme/web: "));
  EXPECT_EQ(run(data->read_blob("acme", "web", readme, 0, 0)).value(), "hello\n");  // nothing was cached
}

// Runs `task` on a runtime worker; its result arrives through the future.

// Waits until `count` events containing `text` were recorded.
bool wait_events(const platform::tracing::CapturingSink& sink, std::string_view text, std::size_t count) {
  return wait_for_state([&] { return sink.events_matching(text).size() >= count; });
}

// Readers, a fill and listers missing the same blob and tree while the first download of each
// is held by the service: one GetBlob, one listing's worth of ListTree pages, the same results.
TEST_F(DataReadsTest, ConcurrentMissesOfOneBlobOrTreeShareOneDownload) {
  auto data = open_web();
  auto root = run(data->list_tree("acme", "web", root_tree("main"))).value();
  const auto readme = blob_of(entry(root, "README.md"));
  const auto src = tree_of(entry(root, "src"));
  auto reference = open_web();
  control().reset();
  const auto src_listing = run(reference->list_tree("acme", "web", src)).value();
  const auto pages = control().count("ListTree");  // one listing, page by page
  control().reset();

  auto sink = std::make_shared<platform::tracing::CapturingSink>(platform::tracing::Level::Debug);
  platform::tracing::ScopedSink scoped(sink);
  control().close_gate("GetBlob");
  control().close_gate("ListTree");
  std::vector<std::future<DataResult<std::string>>> reads;
  std::vector<std::future<DataResult<TreeListing>>> lists;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(start(data->read_blob("acme", "web", readme, 0, 0)));
    lists.push_back(start(data->list_tree("acme", "web", src)));
  }
  auto fill = start(data->prefetch_blob("acme", "web", readme));
  ASSERT_TRUE(control().wait_held("GetBlob", 1, kTestPatience));
  ASSERT_TRUE(control().wait_held("ListTree", 1, kTestPatience));
  // Every reader and lister missed, and waits for the one download held.
  ASSERT_TRUE(wait_events(*sink, "blob cache miss", 4));
  ASSERT_TRUE(wait_events(*sink, "tree cache miss", 4));
  EXPECT_EQ(control().held("GetBlob"), 1);
  EXPECT_EQ(control().held("ListTree"), 1);
  control().open_gate("GetBlob");
  control().open_gate("ListTree");

  for (auto& r : reads) EXPECT_EQ(r.get().value(), "hello\n");
  for (auto& l : lists) EXPECT_EQ(l.get().value().size(), src_listing.size());
  EXPECT_TRUE(fill.get().has_value());
  EXPECT_EQ(control().count("GetBlob"), 1u);
  EXPECT_EQ(control().count("ListTree"), pages);
}

// A reader that joined the download of another repository and saw it fail asks for itself;
// a reader of the same repository shares the failure (the errors name their repository).
TEST_F(DataReadsTest, AFailedDownloadOfAnotherRepositoryIsNotTakenForThisOnes) {
  auto data = open_web();
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "api", client::Revision::bookmark("main"))).has_value());
  auto root = run(data->list_tree("acme", "web", root_tree("main"))).value();
  const auto readme = blob_of(entry(root, "README.md"));
  auto sink = std::make_shared<platform::tracing::CapturingSink>(platform::tracing::Level::Debug);
  platform::tracing::ScopedSink scoped(sink);
  control().reset();

  control().close_gate("GetBlob");
  auto web = start(data->read_blob("acme", "web", readme, 0, 0));
  ASSERT_TRUE(control().wait_held("GetBlob", 1, kTestPatience));
  control().add_fault({.method = "GetBlob", .status = 5, .message = "not here"});
  auto web_too = start(data->read_blob("acme", "web", readme, 0, 0));
  auto api = start(data->read_blob("acme", "api", readme, 0, 0));
  ASSERT_TRUE(wait_events(*sink, "blob cache miss", 3));
  control().open_gate("GetBlob");

  for (auto* f : {&web, &web_too}) {
    auto failed = f->get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(to_string(failed.error()).starts_with("get_blob on " + client::to_hex(readme) + " in acme/web: "));
  }
  EXPECT_EQ(api.get().value(), "hello\n");
  EXPECT_EQ(control().count("GetBlob"), 2u);
}

// Blobs streamed in 64 KiB chunks, for the large-blob cases.
class DataLargeBlobTest : public DataTest {
 protected:
  static void SetUpTestSuite() { start_server(64 * 1024); }
};

// A blob heavier than a shard of the blobs memory but within a quarter of it is kept by the
// memory tier; one too large for memory is kept by the disk tier when there is one. Read
// again and again, whole or in ranges, each is downloaded once.
TEST_F(DataLargeBlobTest, LargeBlobsReadAgainAreDownloadedOnce) {
  struct Case {
    const char* name;
    std::size_t size;
    bool disk;
  };
  for (const Case& c : {Case{"memory", 512 * 1024, false}, Case{"disk", 1024 * 1024, true}}) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 17 % 253);
    add_commit(c.name, {{"large.bin", content}});
    auto o = options();
    o.memory = CacheMemoryConfig::explicit_bytes(3u << 20);  // blobs get 2.4 MiB: 307 KiB per shard
    if (c.disk) o.disk = DiskCacheConfig::enabled((dir_ / c.name).string(), 64u << 20);
    auto data = make_data(std::move(o));
    ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", client::Revision::bookmark(c.name))).has_value());
    auto root = run(data->list_tree("acme", "web", *run(data->resolve_root_tree("acme", "web")))).value();
    const auto id = blob_of(entry(root, "large.bin"));
    control().reset();

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(data->read_blob("acme", "web", id, 0, 0)).value() == content);
    std::string assembled;
    for (std::uint64_t off = 0; off < c.size; off += 64 * 1024) {
      assembled += run(data->read_blob("acme", "web", id, off, 64 * 1024)).value();
    }
    EXPECT_TRUE(assembled == content);
    auto shared = run(data->read_blob_shared("acme", "web", id, 100, 50)).value();
    EXPECT_EQ(shared.view(), std::string_view(content).substr(100, 50));
    EXPECT_EQ(control().count("GetBlob"), 1u);
    EXPECT_EQ(data->blobs()->memory_holds(id), !c.disk);
  }
}

// Fills the blobs cache's memory with other blobs: a large blob seen for the first time then
// finds no free room in the memory tier, which refuses it.
void fill_blobs_memory(KivoData& data) {
  constexpr std::size_t kSize = 16 * 1024;
  const std::uint64_t n = 2 * data.blobs()->memory_capacity() / kSize;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 20> bytes{};
    std::memcpy(bytes.data(), &i, sizeof i);
    bytes[19] = 0xEE;
    data.blobs()->insert(client::BlobId(bytes), std::make_shared<const platform::ByteBuffer>(
                                                    platform::ByteBuffer::copy_of(std::string(kSize, 'f'))));
  }
}

// A blob too heavy for the memory tier (heavier than a quarter of it) but within the blobs
// cache's memory, read in ranges as the path filesystem reads files, is downloaded once:
// it is held beside the tier, and what is held counts against the blobs cache's memory.
TEST_F(DataLargeBlobTest, RangedReadOfABlobTooHeavyForTheMemoryTierDownloadsOnce) {
  std::string big(1u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  add_commit("big", {{"big.bin", big}});
  auto o = options();
  o.memory = CacheMemoryConfig::explicit_bytes(3u << 20);  // blobs get 2.4 MiB, 307 KiB per shard
  auto data = make_data(std::move(o));
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", client::Revision::bookmark("big"))).has_value());
  auto root = run(data->list_tree("acme", "web", *run(data->resolve_root_tree("acme", "web"))));
  const auto id = blob_of(entry(*root, "big.bin"));
  control().reset();

  std::string assembled;
  constexpr std::uint64_t kChunk = 256 * 1024;
  for (std::uint64_t off = 0;; off += kChunk) {
    auto part = run(data->read_blob("acme", "web", id, off, kChunk));
    ASSERT_TRUE(part.has_value());
    if (part->empty()) break;
    assembled += *part;
    EXPECT_EQ(data->partial_bytes_held(), big.size());
    EXPECT_GE(data->blobs()->memory_usage(), big.size());
    EXPECT_LE(data->blobs()->memory_usage(), data->blobs()->memory_capacity());
  }
  EXPECT_EQ(assembled, big);
  EXPECT_EQ(control().count("GetBlob"), 1u);
  // Read to its end, the blob is no longer held, and its bytes go back to the memory tier.
  EXPECT_EQ(data->partial_blobs_held(), 0u);
  EXPECT_EQ(data->blobs()->memory_reserved(), 0u);
}

// What is held for ranged reads stays within the blobs cache's memory: the oldest held blob
// makes room, and a blob heavier than that memory is not held at all (read again per range).
TEST_F(DataLargeBlobTest, BlobsHeldForRangedReadsStayWithinTheBlobsMemory) {
  constexpr std::uint64_t kPart = 192 * 1024;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 3; ++i) files.emplace_back("part" + std::to_string(i), std::string(kPart, static_cast<char>('a' + i)));
  files.emplace_back("huge", std::string(640 * 1024, 'h'));
  add_commit("parts", files);
  auto o = options();
  o.memory = CacheMemoryConfig::explicit_bytes(640 * 1024);  // blobs get 512 KiB, 64 KiB per shard
  auto data = make_data(std::move(o));
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", client::Revision::bookmark("parts"))).has_value());
  auto root = run(data->list_tree("acme", "web", *run(data->resolve_root_tree("acme", "web")))).value();
  control().reset();

  constexpr std::uint64_t kRange = 64 * 1024;
  std::vector<client::BlobId> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back(blob_of(entry(root, "part" + std::to_string(i))));
    ASSERT_EQ(run(data->read_blob("acme", "web", parts.back(), 0, kRange))->size(), kRange);
    EXPECT_LE(data->partial_bytes_held(), data->blobs()->memory_capacity());
  }
  EXPECT_EQ(data->partial_blobs_held(), 2u);  // a third 192 KiB blob would pass 512 KiB
  EXPECT_EQ(data->partial_bytes_held(), 2 * kPart);
  EXPECT_EQ(run(data->read_blob("acme", "web", parts[2], kRange, kRange))->size(), kRange);  // held
  EXPECT_EQ(run(data->read_blob("acme", "web", parts[0], kRange, kRange))->size(), kRange);  // let go: again
  EXPECT_EQ(control().count("GetBlob"), 4u);

  const auto huge = blob_of(entry(root, "huge"));
  for (std::uint64_t off = 0; off < 4 * kRange; off += kRange) {
    ASSERT_EQ(run(data->read_blob("acme", "web", huge, off, kRange))->size(), kRange);
  }
  EXPECT_EQ(control().count("GetBlob"), 8u);
  EXPECT_EQ(data->partial_blobs_held(), 2u);  // the huge blob let none of them go
}

// At most four blobs are held, whatever their size; the oldest already read to its end goes
// first, else the oldest being read. (Blobs the memory tier refused because its working set
// leaves no room: more than four of them fit the memory.)
TEST_F(DataLargeBlobTest, AtMostFourBlobsAreHeldForRangedReads) {
  constexpr std::uint64_t kPart = 160 * 1024;  // heavier than a shard; four fit the memory
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5; ++i) files.emplace_back("part" + std::to_string(i), std::string(kPart, static_cast<char>('a' + i)));
  add_commit("parts", files);
  auto o = options();
  o.memory = CacheMemoryConfig::explicit_bytes(1280 * 1024);  // blobs get 1 MiB, 128 KiB per shard
  auto data = make_data(std::move(o));
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "web", client::Revision::bookmark("parts"))).has_value());
  auto root = run(data->list_tree("acme", "web", *run(data->resolve_root_tree("acme", "web")))).value();
  std::vector<client::BlobId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(blob_of(entry(root, "part" + std::to_string(i))));
  fill_blobs_memory(*data);
  control().reset();

  constexpr std::uint64_t kRange = 32 * 1024;
  for (const auto& id : ids) ASSERT_EQ(run(data->read_blob("acme", "web", id, 0, kRange))->size(), kRange);
  EXPECT_EQ(control().count("GetBlob"), 5u);
  EXPECT_EQ(data->partial_blobs_held(), KivoData::kPartialBlobsHeld);

  EXPECT_EQ(run(data->read_blob("acme", "web", ids[4], kRange, kRange))->size(), kRange);  // still held
  EXPECT_EQ(control().count("GetBlob"), 5u);
  EXPECT_EQ(run(data->read_blob("acme", "web", ids[0], kRange, kRange))->size(), kRange);  // pushed out: again
  EXPECT_EQ(control().count("GetBlob"), 6u);

  // The last range keeps it for a read that finds nothing; that read lets it go.
  EXPECT_EQ(run(data->read_blob("acme", "web", ids[4], kPart - kRange, kRange))->size(), kRange);
  EXPECT_EQ(run(data->read_blob("acme", "web", ids[4], kPart, kRange))->size(), 0u);
  EXPECT_EQ(control().count("GetBlob"), 6u);
  EXPECT_EQ(data->partial_blobs_held(), KivoData::kPartialBlobsHeld - 1);
}

}  // namespace
}  // namespace kivo::core::testing

namespace kivo::core::testing {
namespace {

class DataPrefetchBlobTest : public DataTest {};

TEST_F(DataPrefetchBlobTest, DownloadsOnlyWhatTheCacheLacks) {
  auto data = open_web();
  auto root = run(data->list_tree("acme", "web", root_tree("main"))).value();
  const auto readme = blob_of(entry(root, "README.md"));
  const auto empty = blob_of(entry(root, "empty.bin"));
  control().reset();

  EXPECT_EQ(run(data->prefetch_blob("acme", "web", readme)).value(), std::optional<std::uint64_t>(6));
  EXPECT_EQ(run(data->prefetch_blob("acme", "web", readme)).value(), std::nullopt);
  EXPECT_EQ(run(data->prefetch_blob("acme", "web", empty)).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(control().count("GetBlob"), 2u);
  EXPECT_EQ(run(data->read_blob("acme", "web", readme, 0, 0)).value(), "hello\n");
  EXPECT_EQ(control().count("GetBlob"), 2u);

  // No repository state: the internal fault, and nothing asked.
  auto no_state = run(data->prefetch_blob("acme", "api", blob_of(entry(root, "keep.log"))));
  ASSERT_FALSE(no_state.has_value());
  EXPECT_TRUE(to_string(no_state.error()).starts_with("internal kivo bug: repo state not initialized"));
  EXPECT_EQ(control().count("GetBlob"), 2u);

  control().add_fault({.method = "GetBlob", .status = 5, .message = "no blob"});
  const auto other = blob_of(entry(root, "other.log"));
  auto failed = run(data->prefetch_blob("acme", "web", other));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("get_blob on " + client::to_hex(other) + " in acme/web: "));
}

}  // namespace
}  // namespace kivo::core::testing
