// Gives the allocator's free memory back to the system.
//
// glibc keeps what is freed in its arenas (one per thread that allocates, within limits) and
// returns it to the system only from the top of each heap, past a threshold that rises with the
// largest block freed. A data layer dropped after a walk of many files leaves hundreds of MiB
// free there: reused by the next one, but held by the process meanwhile. `release_free_memory`
// hands every free page of every arena back (malloc_trim); the next allocations fault them in
// again. A no-op where the C library has no such call. Thread-safe (the allocator locks each
// arena in turn); takes about a millisecond per hundred MiB free, so callers run it off the
// threads that answer requests. Calls nothing of the rest of the system.
#pragma once

namespace kivo::platform {

void release_free_memory() noexcept;

}  // namespace kivo::platform
