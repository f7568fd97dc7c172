// Decoding of the service's reply messages with the client's own checks.
//
// Generated protobuf code accepts id wrappers of any length and reports no reason when it
// refuses input. Before the generated parser runs, this walks the raw bytes guided by the
// message's descriptor and refuses what the client must refuse, with a report naming the path
// of fields: an id wrapper (`Oid`: 20 bytes, `ChangeIdBytes`: 16 bytes) of the wrong length or
// cut short, a defined field with the wrong wire type, a string that is not UTF-8, nesting past
// 100 messages, truncated input. Unknown fields are skipped. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace google::protobuf {
class Message;
}

namespace kivo::client {

// Parses `bytes` into `out`. On failure `out` is left cleared and the error is the decoder's
// report: "failed to decode Protobuf message: " + "Message.field: " per level, innermost first,
// + the description (e.g. "OID length mismatch: expected 20, got 19", "OID: buffer underrun").
platform::Expected<void, std::string> decode_reply(std::string_view bytes, google::protobuf::Message& out);

// One GetBlob stream message: its `data` (a view into the message's bytes) and `eof` flag.
struct BlobChunkView {
  std::string_view data;
  bool eof = false;
};

// Decodes one GetBlob stream message without copying its data. Refuses what decode_reply
// refuses, with the same report.
platform::Expected<BlobChunkView, std::string> decode_blob_chunk(std::string_view bytes);

// Decodes one GetBlob stream message and appends its `data` to `out` without an intermediate
// copy; the result is its `eof` flag.
platform::Expected<bool, std::string> decode_blob_chunk_into(std::string_view bytes, std::string& out);

}  // namespace kivo::client
