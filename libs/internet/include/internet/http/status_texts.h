// The texts of HTTP status codes.
#pragma once

#include "runtime/text/lstr.h"

namespace network {

// "Not Found" for 404 and so on; "Unknown response" for a code not in the table.
const runtime::lstr_t& find_http_description(int code);

}  // namespace network
