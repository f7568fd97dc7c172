/*
 * Turns a protobuf message into JSON through reflection, without knowing its type at compile time.
 * message_to_json asks the reflection for the fields that are set and hands each value, or each
 * element of a repeated field, to value_json. value_json chooses a getter by the field's C++ type
 * and calls message_to_json again for a nested message, so the output nests as deeply as the
 * message does.
 */
#include "message_json.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "objects.hpp"

namespace kivo::devserver {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

// Up to 4096 bytes, the value is written as lower-case hex, two characters per byte, so 4096 bytes
// give 8192 characters. Anything longer becomes only its length and SHA-1: a 5000-byte blob gives
// {"size": 5000, "sha1": 40 hex digits}.
json bytes_json(const std::string& bytes) {
  if (bytes.size() > 4096) return json{{"size", bytes.size()}, {"sha1", to_hex(sha1_raw(bytes))}};
  return to_hex(bytes);
}

// An index of -1 reads the singular field; an index of 0 or more reads that element of a repeated
// field with the matching GetRepeated getter.
json value_json(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    // Strings and bytes share CPPTYPE_STRING, so the declared type decides whether the value goes
    // through bytes_json.
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return bytes_json(s);
      return json(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_to_json(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  // Reached only for a cpp_type that the switch does not list.
  return nullptr;
}

}  // namespace

json message_to_json(const Message& message) {
  json out = json::object();
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only set fields, in field-number order, and leaves out repeated fields with
  // no elements. A repeated field therefore never shows up as an empty array.
  r->ListFields(message, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      json arr = json::array();
      for (int i = 0; i < r->FieldSize(message, f); ++i) arr.push_back(value_json(message, r, f, i));
      out[f->name()] = std::move(arr);
    } else {
      out[f->name()] = value_json(message, r, f, -1);
    }
  }
  return out;
}

}  // namespace kivo::devserver
