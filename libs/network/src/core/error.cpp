/*
 * Gives an error code's message, passed through unicode::notitle_string.
 */
#include "network/core/error.h"

#include "unicode/unicode.h"

namespace network {

std::string error(const std::error_code& code) {
  const std::string message = code.message();
  return unicode::notitle_string(unicode::strptr(message));
}

}  // namespace network
