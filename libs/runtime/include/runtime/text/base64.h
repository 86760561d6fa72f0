// Standard base64 (RFC 4648 alphabet with "=" padding) through OpenSSL's base64 filter.
#pragma once

#include "runtime/text/lstr.h"

#include <string>

namespace runtime {

// Appends the base64 text of the bytes to `out`, on a single line.
void add_b64_encoded(lstr_t data, std::string& out);

// Appends the bytes decoded from base64 text to `out`. The text may be cut by white space
// into pieces, each a complete base64 text. Malformed text raises base64_exception; `out`
// then keeps what was appended before the faulty piece.
void add_b64_decoded(lstr_t text, std::string& out);

}  // namespace runtime
