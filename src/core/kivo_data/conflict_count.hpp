// Whether any repository, in any engine of the process, may have conflicts recorded: a check
// lock-free enough for every lookup of a stored file to make before asking KivoData::conflict_map.
// Thread-safe.
#pragma once

namespace kivo::core {

// False only while no conflict map stored by KivoData holds a conflict (stores raise the count
// before such a map goes in and lower it after it is replaced; an engine that goes with such maps
// leaves it raised). True tells nothing: ask conflict_map.
bool may_have_conflicts() noexcept;

}  // namespace kivo::core
