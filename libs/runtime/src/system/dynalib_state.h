// Load-time construction of the dynamic-library cache's state (its spinlock, its load
// mutexes and the storage handle), so that it exists before anything loads a library.
#pragma once

namespace runtime::dynalib {

void construct_state();

}  // namespace runtime::dynalib
