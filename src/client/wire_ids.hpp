// Moving ids between the strong id types and the wire wrappers `Oid` / `ChangeIdBytes`.
//
// The wrappers are always written whole (every byte, even when all zero). Reading assumes the
// reply decoder already refused wrong lengths; a wrapper without bytes reads as all zeros.
// Header-only, stateless.
#pragma once

#include <algorithm>

#include "client/ids.hpp"
#include "kivo/vcs/vcs.pb.h"

namespace kivo::client {

template <class Tag>
void to_wire(const IdBytes<Tag, kObjectIdLen>& id, vcs::Oid* out) {
  out->set_value(std::string(id.as_chars()));
}

inline void to_wire(const ChangeId& id, vcs::ChangeIdBytes* out) {
  out->set_value(std::string(id.as_chars()));
}

template <class Id, class Wire>
Id from_wire(const Wire& wire) {
  Id id;
  const std::string& v = wire.value();
  if (v.size() == Id::kSize) std::copy(v.begin(), v.end(), reinterpret_cast<char*>(id.bytes.data()));
  return id;
}

}  // namespace kivo::client
