// The interpreter's entry to the standard utilities: standard_list.hpp declares them, one
// function per command in the files it names, and install.cpp registers them by name.
#include "shell/commands/standard_list.hpp"
#include "shell/utility.hpp"

namespace kivo::shell {

void install_standard_utilities(UtilityRegistry& registry) {
  commands::install_all(registry);
}

}  // namespace kivo::shell
