// Asio version shims: the same code builds against Asio 1.22 (Debian 12) and 1.30+ (Debian 13).
// as_tuple and deferred moved from asio::experimental to asio:: in 1.23; everything that
// differs between versions is named here once, so no other file tests ASIO_VERSION.
#pragma once

#include <asio.hpp>

#if ASIO_VERSION >= 102300
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
namespace kivo::platform::rt::compat {
using asio::as_tuple;
using asio::deferred;
}  // namespace kivo::platform::rt::compat
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
namespace kivo::platform::rt::compat {
using asio::experimental::as_tuple;
using asio::experimental::deferred;
}  // namespace kivo::platform::rt::compat
#endif
