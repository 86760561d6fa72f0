/*
 * Turns an auth_mode value into a libcurl mask; e.g. 0x30 gives (0x30 >> 4) & 0x3F = 3, the basic
 * and digest bits.
 */
#include "http/auth_mask.h"

#include <curl/curl.h>

namespace network::http {

long auth_mask(unsigned long mode) noexcept {
  if (mode == 0) return 0;
  if (mode == 1) return static_cast<long>(CURLAUTH_ANY);
  if (mode == 2) return static_cast<long>(CURLAUTH_ANYSAFE);
  unsigned long mask = (mode >> 4) & 0x3F;
  if ((mode & 0x8000) != 0) mask |= CURLAUTH_ONLY;
  return static_cast<long>(mask);
}

}  // namespace network::http
