// The libFuzzer entry of one target: KIVO_FUZZ_CHECK names its check (fuzz_check.hpp). Built by
// run_fuzz.sh only.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kivo::fuzz::KIVO_FUZZ_CHECK(data, size);
}
