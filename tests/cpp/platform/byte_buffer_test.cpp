// Owned byte buffers, the builder that grows them, and the shared view of them.
#include "platform/bytes/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes/shared_bytes.hpp"

namespace kivo::platform {
namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Appends in pieces of every awkward size, across the move into a mapping and several
// mremap growths: the bytes come out exactly as appended, trimmed to their size.
TEST(ByteBufferBuilder, AppendedBytesComeOutWholeAtEverySize) {
  const std::size_t threshold = ByteBufferBuilder::kMapThreshold;
  struct Case {
    std::size_t total, piece;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{4095, 7}, Case{threshold, 4096}, Case{threshold + 1, 4096},
                        Case{5 * threshold + 17, 65521}, Case{3 * threshold, 3 * threshold}}) {
    const std::string want = pattern(c.total, static_cast<unsigned>(c.piece));
    ByteBufferBuilder b;
    for (std::size_t off = 0; off < want.size(); off += c.piece) b.append(std::string_view(want).substr(off, c.piece));
    EXPECT_EQ(b.size(), c.total);
    ByteBuffer out = b.finish();
    EXPECT_EQ(out.size(), c.total) << c.total;
    EXPECT_TRUE(out.view() == want) << c.total << " in pieces of " << c.piece;
    EXPECT_EQ(b.size(), 0u);  // the builder is empty again and reusable
    b.append("again");
    EXPECT_EQ(b.finish().view(), "again");
  }
}

TEST(ByteBufferBuilder, ReserveAvoidsGrowthAndMovesKeepTheBytes) {
  ByteBufferBuilder b;
  b.reserve(3 * ByteBufferBuilder::kMapThreshold);
  const std::size_t reserved = b.capacity();
  const std::string part = pattern(ByteBufferBuilder::kMapThreshold, 3);
  for (int i = 0; i < 3; ++i) b.append(part);
  EXPECT_EQ(b.capacity(), reserved);
  ByteBufferBuilder moved = std::move(b);
  EXPECT_EQ(moved.size(), 3 * part.size());
  ByteBuffer out = moved.finish();
  ByteBuffer taken = std::move(out);
  EXPECT_EQ(out.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(taken.view().substr(2 * part.size()), part);
}

// Buffers of a given size (what the disk tier reads into) on both sides of the threshold past
// which they get a mapping of their own: every byte is kept, and moving one over another
// releases the one overwritten.
TEST(ByteBuffer, SizedBuffersKeepEveryByteOnBothSidesOfTheMappingThreshold) {
  const std::size_t threshold = ByteBufferBuilder::kMapThreshold;
  for (std::size_t size : {std::size_t{1}, threshold, threshold + 1, 3 * threshold + 5}) {
    const std::string want = pattern(size, static_cast<unsigned>(size));
    ByteBuffer b(size);
    ASSERT_EQ(b.size(), size);
    std::memcpy(b.data(), want.data(), size);
    ByteBuffer other = ByteBuffer::copy_of(pattern(2 * threshold, 9));
    other = std::move(b);
    EXPECT_TRUE(other.view() == want) << size;
    EXPECT_TRUE(ByteBuffer::copy_of(want).view() == want) << size;
  }
}

// A builder started on lent storage fills it in place and hands it over with its keeper, which
// lives as long as the buffer; bytes that outgrow it move into memory of the builder's own, and
// the storage goes back at once.
TEST(ByteBufferBuilder, LentStorageIsFilledInPlaceOrGivenBackWhenOutgrown) {
  const std::size_t lent_size = 2 * ByteBufferBuilder::kMapThreshold;
  struct Case {
    std::size_t total;
    bool in_place;
  };
  for (const Case& c : {Case{lent_size - 5, true}, Case{lent_size, true}, Case{lent_size + 1, false}}) {
    std::vector<char> storage(lent_size);
    auto keeper = std::make_shared<int>(0);
    std::weak_ptr<int> kept = keeper;
    ByteBufferBuilder b(LentStorage{storage.data(), storage.size(), std::move(keeper)});
    const std::string want = pattern(c.total, 5);
    for (std::size_t off = 0; off < want.size(); off += 65521) b.append(std::string_view(want).substr(off, 65521));
    EXPECT_EQ(!kept.expired(), c.in_place) << c.total;
    ByteBuffer out = b.finish();
    EXPECT_TRUE(out.view() == want) << c.total;
    EXPECT_EQ(out.lent(), c.in_place) << c.total;
    EXPECT_EQ(out.data() == storage.data(), c.in_place) << c.total;
    ByteBuffer moved = std::move(out);
    EXPECT_EQ(!kept.expired(), c.in_place) << c.total;
    moved = ByteBuffer();
    EXPECT_TRUE(kept.expired()) << "the buffer gives the storage back when dropped";
  }
}

TEST(SharedBytes, SlicesShareTheOwnerAndClipToTheEnd) {
  auto owner = std::make_shared<const ByteBuffer>(ByteBuffer::copy_of("0123456789"));
  std::weak_ptr<const ByteBuffer> watch = owner;
  SharedBytes all(owner, owner->view());
  owner.reset();
  SharedBytes part = all.slice(3, 4);
  all = SharedBytes();
  EXPECT_EQ(part.view(), "3456");
  EXPECT_FALSE(watch.expired()) << "a slice must keep its bytes alive";
  EXPECT_EQ(part.slice(2).view(), "56");
  EXPECT_TRUE(part.slice(9).empty());
  part = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kivo::platform
