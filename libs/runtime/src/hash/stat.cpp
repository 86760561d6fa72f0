/*
 * Defines calls, size and time counters in one namespace per algorithm listed by
 * KST_HASH_ALGORITHMS.
 */
#include "runtime/hash/stat.h"

namespace runtime::hash::stat {

#define KST_HASH_COUNTERS(algorithm) \
  namespace algorithm {              \
  runtime::atomic::value64u_t calls, size, time; \
  }
KST_HASH_ALGORITHMS(KST_HASH_COUNTERS)
#undef KST_HASH_COUNTERS

}  // namespace runtime::hash::stat
