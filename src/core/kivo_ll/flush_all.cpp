#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<FlushAllReport> KivoLL::flush_all(std::chrono::steady_clock::time_point) {
  FlushAllReport report;
  report.failures.push_back(FlushFailure{0, "", "not built yet"});
  co_return report;
}

}  // namespace kivo::core::ll
