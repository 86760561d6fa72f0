#include "runtime/hash/stat.h"

namespace runtime::hash::stat {

#define KST_HASH_COUNTERS(algorithm) \
  namespace algorithm {              \
  runtime::atomic::value64u_t calls, size, time; \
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
