/*
 * Creates the process-wide utility table on first use, filled with the standard utilities, and
 * never frees it.
 */
#include "shell/utility.hpp"

namespace kivo::shell {

UtilityRegistry& default_utilities() {
  static UtilityRegistry* registry = [] {
    auto* r = new UtilityRegistry;
    install_standard_utilities(*r);
    return r;
  }();
  return *registry;
}

}  // namespace kivo::shell
