/*
 * Checks a protobuf reply's raw bytes against its message descriptor before the generated parser
 * runs, so that a refusal carries a reason and a field path. Walker recurses through message
 * bodies: it sends each tag to a check for its declared field, skips unknown fields and groups,
 * and writes the failure's description into a shared DecodeFailure. As each enclosing message
 * returns false, it appends its (message, field) pair to that failure, and report() turns the
 * result into one string. decode_reply then runs the generated parser on the same bytes.
 * decode_blob_chunk instead reads BlobChunk's two fields by hand, relying on the walk having
 * already kept every length and varint in bounds.
 */
#include "client/wire_decode.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/vcs/vcs.pb.h"
#include "platform/text/utf8.hpp"

namespace kivo::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// This is the starting depth budget; each nested message or group costs one, and reaching zero is
// refused. A top message at 100 therefore allows 99 nested levels below it.
constexpr int kRecursionLimit = 100;

// This is the low three bits of a tag key; every place the walker reads a key refuses values 6 and
// 7.
enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// These names appear only in error descriptions.
const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint:
      return "Varint";
    case kFixed64:
      return "SixtyFourBit";
    case kLen:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    case kFixed32:
      return "ThirtyTwoBit";
    default:
      return "Unknown";
  }
}

// The stack is filled only as field() failures unwind through message(), so its order is innermost
// first. A failure inside id_wrapper or while skipping an unknown field adds no pair for its own
// level.
struct DecodeFailure {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;  // innermost first
};

// Methods that take `p` by reference advance the caller's cursor past what they consumed. message
// and id_wrapper take it by value because they always consume their whole body.
class Walker {
 public:
  explicit Walker(DecodeFailure& failure) : failure_(failure) {}

  // Walks one message body [p, end) at nesting `depth`. False on failure (details in failure_).
  bool message(const std::uint8_t* p, const std::uint8_t* end, const Descriptor* d, int depth) {
    // Id wrapper messages bypass the descriptor walk: only their field 1 is checked, and its
    // length must match exactly.
    if (auto n = id_wrapper_size(d)) return id_wrapper(p, end, *n, depth);
    while (p < end) {
      std::uint64_t key;
      if (!varint(p, end, key)) return false;
      // Keys wider than 32 bits are refused, so `key >> 3` fits in an int.
      if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
      int wt = static_cast<int>(key & 7);
      auto number = static_cast<int>(key >> 3);
      if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
      if (number == 0) return fail("invalid tag value: 0");
      const FieldDescriptor* f = d->FindFieldByNumber(number);
      // An unknown field's value is only checked to fit in the buffer and is not type-checked.
      if (f == nullptr) {
        if (!skip(p, end, wt, number, depth)) return false;
        continue;
      }
      // Each level that sees a failing field adds its own pair. An error two messages deep
      // therefore ends up with two pairs, inner then outer.
      if (!field(p, end, d, f, wt, depth)) {
        failure_.stack.emplace_back(d->name(), f->name());
        return false;
      }
    }
    return true;
  }

 private:
  // The match is on the full type name: 20 bytes for Oid and 16 for ChangeIdBytes.
  static std::optional<std::uint64_t> id_wrapper_size(const Descriptor* d) {
    if (d->full_name() == "kivo.vcs.Oid") return 20;
    if (d->full_name() == "kivo.vcs.ChangeIdBytes") return 16;
    return std::nullopt;
  }

  // Every occurrence of field 1 is checked, and a body with no field 1 passes. Other field numbers
  // are skipped like unknown fields.
  bool id_wrapper(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t n, int depth) {
    while (p < end) {
      std::uint64_t key;
      if (!varint(p, end, key)) return false;
      int wt = static_cast<int>(key & 7);
      auto number = key >> 3;
      if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
      if (number == 0) return fail("invalid tag value: 0");
      if (number != 1) {
        if (!skip(p, end, wt, static_cast<int>(number), depth)) return false;
        continue;
      }
      if (wt != kLen) {
        return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected LengthDelimited)");
      }
      std::uint64_t len;
      if (!varint(p, end, len)) return false;
      // The length is compared before the bounds check. A declared length of 19 reports a mismatch
      // even when fewer bytes remain; a length of 20 with 10 bytes left reports an underrun.
      if (len != n) {
        return fail("OID length mismatch: expected " + std::to_string(n) + ", got " + std::to_string(len));
      }
      if (static_cast<std::uint64_t>(end - p) < n) return fail("OID: buffer underrun");
      p += n;
    }
    return true;
  }

  // Integer, bool and enum types all fall to the default and expect a varint.
  static int expected_wire_type(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        return kFixed64;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        return kFixed32;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        return kLen;
      case FieldDescriptor::TYPE_GROUP:
        return kStartGroup;
      default:
        return kVarint;
    }
  }

  bool field(const std::uint8_t*& p, const std::uint8_t* end, const Descriptor* d, const FieldDescriptor* f,
             int wt, int depth) {
    (void)d;
    int expected = expected_wire_type(f);
    // A packable repeated field may also arrive as one length-delimited run. Repeated strings are
    // not packable, but they already expect kLen.
    bool packed = f->is_repeated() && f->is_packable() && wt == kLen;
    if (wt != expected && !packed) {
      return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                  wire_type_name(expected) + ")");
    }
    // Non-length-delimited values are checked only to fit. A group passes `depth`, so its nesting
    // counts toward the limit.
    if (wt != kLen) return skip(p, end, wt, f->number(), depth);
    const std::uint8_t* body;
    std::uint64_t len;
    if (!length_delimited(p, end, body, len)) return false;
    // Each element is read as a bare value of the element's own wire type. For example, a 7-byte
    // packed fixed32 body reads 4 bytes, then fails because only 3 remain.
    if (packed) return packed_values(body, body + len, expected);
    switch (f->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        // This is the same rule skip applies to groups, so messages and groups share one budget.
        if (depth - 1 <= 0) return fail("recursion limit reached");
        return message(body, body + len, f->message_type(), depth - 1);
      case FieldDescriptor::TYPE_STRING:
        // Bytes fields get no content check.
        if (!valid_utf8(body, len)) return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      default:
        return true;
    }
  }

  bool packed_values(const std::uint8_t* p, const std::uint8_t* end, int wt) {
    while (p < end) {
      if (!skip(p, end, wt, 0, kRecursionLimit)) return false;
    }
    return true;
  }

  bool length_delimited(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& body,
                        std::uint64_t& len) {
    if (!varint(p, end, len)) return false;
    // The length is checked against the remaining bytes before `p` moves, so a huge declared
    // length cannot push `p` past `end`.
    if (len > static_cast<std::uint64_t>(end - p)) return fail("buffer underflow");
    body = p;
    p += len;
    return true;
  }

  // Skips one field's value of wire type `wt`; groups nest and count towards the depth limit.
  bool skip(const std::uint8_t*& p, const std::uint8_t* end, int wt, int number, int depth) {
    switch (wt) {
      case kVarint: {
        std::uint64_t v;
        return varint(p, end, v);
      }
      case kFixed64:
        if (end - p < 8) return fail("buffer underflow");
        p += 8;
        return true;
      case kFixed32:
        if (end - p < 4) return fail("buffer underflow");
        p += 4;
        return true;
      case kLen: {
        const std::uint8_t* body;
        std::uint64_t len;
        return length_delimited(p, end, body, len);
      }
      // The loop reads tags until an end-group tag arrives. That tag must carry the same number as
      // the group's start tag. Inner groups recurse with one less depth.
      case kStartGroup: {
        if (depth - 1 <= 0) return fail("recursion limit reached");
        for (;;) {
          // Running out of bytes before the end-group tag is refused as underflow.
          if (p >= end) return fail("buffer underflow");
          std::uint64_t key;
          if (!varint(p, end, key)) return false;
          int inner_wt = static_cast<int>(key & 7);
          auto inner_number = static_cast<int>(key >> 3);
          if (inner_wt > 5) return fail("invalid wire type value: " + std::to_string(inner_wt));
          if (inner_wt == kEndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(p, end, inner_wt, inner_number, depth - 1)) return false;
        }
      }
      // An end-group tag with no open group is refused.
      case kEndGroup:
        return fail("unexpected end group tag");
      default:
        return fail("invalid wire type value: " + std::to_string(wt));
    }
  }

  bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p >= end) return fail("invalid varint");
      std::uint8_t b = *p++;
      // At shift 63 only bit 0 of the tenth byte still fits in 64 bits. So that byte may only be 0
      // or 1: ten bytes of 0xFF ×9 then 0x01 give 2^64-1, and any larger value, or a continuation
      // bit, is refused.
      if (shift == 63 && b > 1) return fail("invalid varint");
      out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail("invalid varint");
  }

  static bool valid_utf8(const std::uint8_t* s, std::uint64_t n) {
    return platform::validate_utf8(std::string_view(reinterpret_cast<const char*>(s), n)).has_value();
  }


  // fail always returns false, so callers can `return fail(...)` and unwind.
  bool fail(std::string description) {
    failure_.description = std::move(description);
    return false;
  }

  DecodeFailure& failure_;
};

// A stack of [(B, y), (A, x)] gives "failed to decode Protobuf message: B.y: A.x: " followed by
// the description.
std::string report(const DecodeFailure& f) {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : f.stack) {
    s.append(msg);
    s += '.';
    s.append(field);
    s += ": ";
  }
  s += f.description;
  return s;
}

}  // namespace

platform::Expected<void, std::string> decode_reply(std::string_view bytes, google::protobuf::Message& out) {
  // `out` is cleared first, so a refusal by the walk leaves it empty.
  out.Clear();
  DecodeFailure failure;
  Walker walker(failure);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!walker.message(p, p + bytes.size(), out.GetDescriptor(), kRecursionLimit)) {
    return platform::Unexpected(report(failure));
  }
  // If the generated parser still refuses the bytes, `out` is cleared again and only a generic
  // reason is given.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return platform::Unexpected(std::string("failed to decode Protobuf message: invalid message"));
  }
  return {};
}

platform::Expected<BlobChunkView, std::string> decode_blob_chunk(std::string_view bytes) {
  DecodeFailure failure;
  Walker walker(failure);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = begin + bytes.size();
  if (!walker.message(begin, end, vcs::BlobChunk::descriptor(), kRecursionLimit)) {
    return platform::Unexpected(report(failure));
  }
  // The walk proved the message well formed: read fields 1 (last value wins) and 2, skip the rest.
  std::string_view data;
  bool eof = false;
  const auto* p = begin;
  // These lambdas read without bounds checks. They rely on the walk above having accepted every
  // key and value of these same bytes.
  auto varint = [&p]() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  };
  // The generic lambda takes itself as `self` so that it can recurse into nested groups. It
  // returns at the end-group tag whose number matches.
  auto skip_group = [&](auto& self, std::uint64_t number) -> void {
    for (;;) {
      std::uint64_t key = varint();
      int wt = static_cast<int>(key & 7);
      if (wt == kEndGroup && (key >> 3) == number) return;
      switch (wt) {
        case kVarint:
          varint();
          break;
        case kFixed64:
          p += 8;
          break;
        case kFixed32:
          p += 4;
          break;
        case kLen:
          p += varint();
          break;
        case kStartGroup:
          self(self, key >> 3);
          break;
        default:
          break;
      }
    }
  };
  while (p < end) {
    std::uint64_t key = varint();
    int wt = static_cast<int>(key & 7);
    std::uint64_t number = key >> 3;
    switch (wt) {
      case kVarint: {
        std::uint64_t v = varint();
        // Any non-zero varint counts as true, and a later field 2 overrides an earlier one.
        if (number == 2) eof = v != 0;
        break;
      }
      case kFixed64:
        p += 8;
        break;
      case kFixed32:
        p += 4;
        break;
      case kLen: {
        std::uint64_t len = varint();
        // `data` points into `bytes`, so the caller must keep `bytes` alive while using the view.
        // A later field 1 replaces an earlier one.
        if (number == 1) data = std::string_view(reinterpret_cast<const char*>(p), len);
        p += len;
        break;
      }
      case kStartGroup:
        skip_group(skip_group, number);
        break;
      default:
        break;
    }
  }
  return BlobChunkView{data, eof};
}

// `out` is appended to only on success; on an error it is left unchanged.
platform::Expected<bool, std::string> decode_blob_chunk_into(std::string_view bytes, std::string& out) {
  auto chunk = decode_blob_chunk(bytes);
  if (!chunk) return platform::Unexpected(std::move(chunk.error()));
  out.append(chunk->data);
  return chunk->eof;
}

}  // namespace kivo::client
