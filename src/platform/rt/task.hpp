// Task: the coroutine type of every asynchronous operation, alone.
//
// Headers that only declare coroutines (engine and filesystem interfaces, configuration) include
// this instead of runtime.hpp, so they do not pull the whole of Asio into every file that names
// an operation. Defining or awaiting tasks still needs runtime.hpp. No state; calls nothing.
#pragma once

#include <asio/awaitable.hpp>

namespace kivo::platform::rt {

template <class T>
using Task = asio::awaitable<T>;

}  // namespace kivo::platform::rt
