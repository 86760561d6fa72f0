// Percent-encoding of the path and query of a URL.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace network {

// Appends `text` to `out` with every byte percent-encoded (upper-case hexadecimal) except the
// unreserved characters (letters, digits, '-', '.', '_', '~') and '/', which separates the
// path's segments. So '%', '?', '#', '&', '=', '+', ';' and blanks never change what the URL
// names.
void url_encode(std::string& out, runtime::lstr_t text);

}  // namespace network
