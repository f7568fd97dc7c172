/*
 * Checks the protobuf reply decoder and the blob-chunk decoder against hand-built wire bytes.
 * Small helpers build tag bytes and fields with a one-byte length. A parameter table pairs each
 * malformed payload with a message type and the exact error text expected after a shared prefix.
 * Error texts name the failing field path from the innermost field outward. Further tests fix the
 * accepted cases: empty input, empty OIDs, skipped unknown fields of every wire type, later values
 * overwriting earlier ones, the recursion limit, and chunk data appended into a caller's buffer.
 */
#include "client/wire_decode.hpp"

#include <gtest/gtest.h>

#include "kivo/vcs/vcs.pb.h"

namespace kivo::client {
namespace {

// Hand-made protobuf bytes.
std::string key(int field, int wt) { return std::string(1, static_cast<char>((field << 3) | wt)); }
// The tag from key() packs the field number and wire type into one byte, so it only works for
// field numbers up to 15; the length here is also a single byte, which is a valid varint only for
// bodies under 128 bytes.
std::string len_field(int field, const std::string& body) {
  return key(field, 2) + std::string(1, static_cast<char>(body.size())) + body;
}
// Builds field 1 of an Oid wrapper from n copies of fill, so each case can choose the OID length
// it tests.
std::string id_wrapper(std::size_t n, char fill = '\x01') { return len_field(1, std::string(n, fill)); }

// The tests expect every decode error from both decoders to begin with this text.
const char* kPrefix = "failed to decode Protobuf message: ";

// The label names the generated test, the prototype sets the message type to decode into, and
// error holds the expected text after kPrefix.
struct BadCase {
  const char* label;
  const google::protobuf::Message* prototype;
  std::string payload;
  std::string error;
};

class ReplyDecodeFailures : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReplyDecodeFailures, ReportPathAndDescription) {
  const auto& c = GetParam();
  // New() gives an empty message of the prototype's concrete type, so one table can cover several
  // message types without writing into the shared constants.
  std::unique_ptr<google::protobuf::Message> msg(c.prototype->New());
  auto r = decode_reply(c.payload, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kPrefix + c.error);
}

// These default instances are used only as prototypes; they have static storage, so they outlive
// the parameter table that points at them.
const vcs::GetCommitResponse kCommitReply;
const vcs::GetChangeResponse kChangeReply;
const vcs::Oid kOid;
const vcs::TreeEntry kTreeEntry;
const vcs::ListTreeResponse kTreeReply;

// In these cases commit OIDs must be 20 bytes and change ids 16, so a 19-byte tree_oid fails as
// "expected 20, got 19". The path grows one segment per enclosing field. A bare Oid reports no
// path for a wrong wire type. A length prefix longer than the bytes that remain gives an underrun.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyDecodeFailures,
    ::testing::Values(
        BadCase{"tree_oid_19_bytes", &kCommitReply, len_field(1, len_field(2, id_wrapper(19))),
                "Commit.tree_oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 19"},
        BadCase{"change_id_20_bytes", &kChangeReply, len_field(1, len_field(1, id_wrapper(20))),
                "Change.id: GetChangeResponse.change: OID length mismatch: expected 16, got 20"},
        BadCase{"embedded_commit_parent", &kChangeReply,
                len_field(1, len_field(7, len_field(3, id_wrapper(21)))),
                "Commit.parent_oids: Change.current_commit: GetChangeResponse.change: "
                "OID length mismatch: expected 20, got 21"},
        BadCase{"oid_underrun_at_end", &kOid, key(1, 2) + "\x14" + std::string(5, 'x'),
                "OID: buffer underrun"},
        BadCase{"nested_oid_underrun", &kCommitReply,
                len_field(1, len_field(2, key(1, 2) + "\x14" + std::string(5, 'x'))),
                "Commit.tree_oid: GetCommitResponse.commit: OID: buffer underrun"},
        BadCase{"oid_value_as_varint", &kOid, key(1, 0) + "\x05",
                "invalid wire type: Varint (expected LengthDelimited)"},
        BadCase{"string_as_varint", &kTreeEntry, key(1, 0) + "\x01",
                "TreeEntry.name: invalid wire type: Varint (expected LengthDelimited)"},
        BadCase{"bad_utf8", &kTreeEntry, len_field(1, "\xFF\xFE"),
                "TreeEntry.name: invalid string value: data is not UTF-8 encoded"},
        BadCase{"truncated_length", &kTreeReply, key(1, 2) + "\x30" + "abc",
                "ListTreeResponse.entries: buffer underflow"},
        BadCase{"truncated_varint", &kTreeEntry, key(2, 0) + "\xFF", "TreeEntry.mode: invalid varint"}),
    [](const auto& info) { return std::string(info.param.label); });

// With no bytes at all, decoding succeeds and the optional commit field stays unset.
TEST(ReplyDecode, EmptyPayloadIsAllDefaults) {
  vcs::GetCommitResponse msg;
  ASSERT_TRUE(decode_reply("", msg).has_value());
  EXPECT_FALSE(msg.has_commit());
}

// A zero-length OID counts as present and does not trigger the length-mismatch check that the
// table shows for 19 or 21 bytes.
TEST(ReplyDecode, EmptyOidDecodesAsPresentWithNoBytes) {
  vcs::GetCommitResponse msg;
  ASSERT_TRUE(decode_reply(len_field(1, len_field(2, "")), msg).has_value());
  ASSERT_TRUE(msg.commit().has_tree_oid());
  EXPECT_TRUE(msg.commit().tree_oid().value().empty());
}

TEST(ReplyDecode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // The group's inner field 1 must be skipped with the group and not read as the entry's name; the
  // varint uses a continuation byte, so skipping must follow it to the end.
  std::string unknowns = key(9, 0) + "\x96\x01" +                      // varint
                         key(9, 1) + std::string(8, '\0') +            // 64-bit
                         len_field(9, "junk") +                        // length-delimited
                         key(9, 3) + key(1, 0) + "\x01" + key(9, 4) +  // group with a field inside
                         key(9, 5) + std::string(4, '\0');             // 32-bit
  std::string entry = len_field(1, "file.txt") + unknowns + key(3, 0) + "\x01" + len_field(4, id_wrapper(20));
  vcs::ListTreeResponse msg;
  auto r = decode_reply(len_field(1, entry), msg);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(msg.entries_size(), 1);
  EXPECT_EQ(msg.entries(0).name(), "file.txt");
  EXPECT_EQ(msg.entries(0).target_oid().value().size(), 20u);
}

TEST(ReplyDecode, FieldThreeOfGetChangeResponseIsIgnored) {
  vcs::GetChangeResponse msg;
  // The unknown length-delimited field 3 comes before files, so it also shows that skipping leaves
  // the decoder at the right offset.
  auto r = decode_reply(len_field(3, "whatever") + len_field(2, "a.txt"), msg);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(msg.files_size(), 1);
}

TEST(ReplyDecode, WrapperFieldsOtherThanValueAreSkippedAndRepeatedValueOverwrites) {
  vcs::Oid msg;
  // The varint field 2 is skipped, and the second value field replaces the first instead of being
  // appended to it.
  auto r = decode_reply(key(2, 0) + "\x01" + id_wrapper(20, 'a') + id_wrapper(20, 'b'), msg);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(msg.value(), std::string(20, 'b'));
}

TEST(ReplyDecode, NestingPastTheLimitFails) {
  std::string groups;
  // Each start-group tag opens one more nesting level, and 120 of them exceed the decoder's depth
  // limit; the error carries no field path.
  for (int i = 0; i < 120; ++i) groups += key(9, 3);
  for (int i = 0; i < 120; ++i) groups += key(9, 4);
  vcs::BlobChunk msg;
  auto r = decode_reply(groups, msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kPrefix) + "recursion limit reached");
}

TEST(ReplyDecode, LastChunkWithEofAndNoData) {
  vcs::BlobChunk msg;
  // Field 2 is the eof flag, so a chunk can end the stream without carrying any data.
  ASSERT_TRUE(decode_reply(key(2, 0) + "\x01", msg).has_value());
  EXPECT_TRUE(msg.eof());
  EXPECT_TRUE(msg.data().empty());
}

}  // namespace
}  // namespace kivo::client

namespace kivo::client {
namespace {

// decode_blob_chunk_into appends the chunk's data to the caller's string and returns the eof flag;
// when data appears more than once, only the last value is appended.
TEST(BlobChunkDecode, AppendsTheLastDataAndReportsEof) {
  struct Case {
    const char* label;
    std::string payload;
    std::string appended;
    bool eof;
  };
  const Case table[] = {
      {"empty_message", "", "", false},
      {"data_only", len_field(1, "abc"), "abc", false},
      {"eof_without_data", key(2, 0) + "\x01", "", true},
      {"data_and_eof", len_field(1, "xy") + key(2, 0) + "\x01", "xy", true},
      {"last_data_wins", len_field(1, "old") + len_field(1, "new"), "new", false},
      {"unknown_fields_skipped",
       key(7, 3) + key(1, 0) + "\x01" + key(7, 4) + len_field(9, "zz") + len_field(1, "d"), "d", false},
  };
  for (const auto& c : table) {
    // The "pre-" seed shows that data is appended after what the buffer already holds and does not
    // replace it.
    std::string out = "pre-";
    auto r = decode_blob_chunk_into(c.payload, out);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
    EXPECT_EQ(out, "pre-" + c.appended) << c.label;
    EXPECT_EQ(*r, c.eof) << c.label;
  }
}

TEST(BlobChunkDecode, RefusesMalformedChunksLikeTheReplyDecoder) {
  std::string out;
  auto r = decode_blob_chunk_into(key(1, 0) + "\x01", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            std::string(kPrefix) + "BlobChunk.data: invalid wire type: Varint (expected LengthDelimited)");
  // On a decode error nothing is appended to the output buffer.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kivo::client
