// The statistics counters of the digests and HMACs: calls, input bytes and thread CPU time
// per algorithm, as runtime::hash::stat::<algorithm>::calls, size and time. Digest objects add
// theirs when they are destroyed, HMAC objects at each call.
#pragma once

#include "runtime/stats/atomic.h"

// X(algorithm) for each algorithm that keeps counters.
#define KST_HASH_ALGORITHMS(X) X(md5) X(sha1) X(sha224) X(sha256) X(sha384) X(sha512) X(gost) X(hmac_md5) X(hmac_sha256)

namespace runtime::hash::stat {

#define KST_HASH_COUNTERS(algorithm)                    \
  namespace algorithm {                                 \
  extern runtime::atomic::value64u_t calls, size, time; \
  }
KST_HASH_ALGORITHMS(KST_HASH_COUNTERS)
#undef KST_HASH_COUNTERS

}  // namespace runtime::hash::stat
