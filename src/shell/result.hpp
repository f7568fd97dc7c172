// The shell's success-or-error values are the project's one Expected (platform/expected.hpp):
// a failing step says `return Unexpected(Error::...)`, never a bare error that converts on its own.
#pragma once

#include "platform/expected.hpp"

namespace kivo::shell {

template <class T, class E>
using Expected = platform::Expected<T, E>;
using platform::Unexpected;

}  // namespace kivo::shell
