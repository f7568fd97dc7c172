// SharedBytes, the content type of `Fs::read_file`: the platform's immutable shared byte buffer
// (platform/bytes/shared_bytes.hpp, header-only), so a file system over the repository data
// layer hands the blobs cache's bytes to commands without a copy. Calls nothing.
#pragma once

#include "platform/bytes/shared_bytes.hpp"

namespace kivo::shell {

using SharedBytes = platform::SharedBytes;

}  // namespace kivo::shell
