// The list of standard utilities. Each utility lives in its own file under utilities/ and is
// added here by name.
#include "shell/utility.hpp"
#include "shell/utilities/standard_list.hpp"

namespace kivo::shell {

void install_standard_utilities(UtilityRegistry& registry) {
  utilities::install_all(registry);
}

}  // namespace kivo::shell
