// The statistics counters of the digests and HMACs: calls, input bytes and thread CPU time
// per algorithm. Digest objects add theirs when they are destroyed, HMAC objects at each call.
#pragma once

#include "runtime/stats/atomic.h"

namespace runtime::hash::stat {

#define KST_HASH_COUNTERS(algorithm) \
  namespace algorithm {              \
  extern runtime::atomic::value64u_t calls, size, time; \
  }

KST_HASH_COUNTERS(md5)
KST_HASH_COUNTERS(sha1)
KST_HASH_COUNTERS(sha224)
KST_HASH_COUNTERS(sha256)
KST_HASH_COUNTERS(sha384)
KST_HASH_COUNTERS(sha512)
KST_HASH_COUNTERS(gost)
KST_HASH_COUNTERS(hmac_md5)
KST_HASH_COUNTERS(hmac_sha256)
#undef KST_HASH_COUNTERS

}  // namespace runtime::hash::stat
