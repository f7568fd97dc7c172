// Renders a protobuf message as JSON for the request log: only the fields present on the wire (set
// scalars, present sub-messages and optional fields), field names as in the proto, enums as numbers,
// bytes as lower-case hex (longer than 4096 bytes: {"size": n, "sha1": hex}). Pure function.
#pragma once

#include <nlohmann/json.hpp>

namespace google::protobuf {
class Message;
}

namespace kivo::devserver {

nlohmann::json message_to_json(const google::protobuf::Message& message);

}  // namespace kivo::devserver
