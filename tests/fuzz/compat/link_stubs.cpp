// Functions that the error display tables of the path layer reach but no fuzz check can: they
// live in sources that need the generated service messages and protobuf, which the fuzz builds
// leave out. Reaching one is a fault of the fuzz build.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/types.hpp"

namespace kivo::client {

std::string debug_string(const Revision&) {
  std::fputs("fuzz build: debug_string(Revision) is not linked in\n", stderr);
  std::abort();
}

}  // namespace kivo::client
