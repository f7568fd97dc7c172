// The list of standard utilities. Each utility lives in its own file under utilities/ and is
// added here by name.
#include "shell/utility.hpp"
#include "shell/commands/standard_list.hpp"

namespace kivo::shell {

void install_standard_utilities(UtilityRegistry& registry) {
  commands::install_all(registry);
}

}  // namespace kivo::shell
