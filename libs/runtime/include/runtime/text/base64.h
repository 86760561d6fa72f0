// Standard base64 (RFC 4648 alphabet with "=" padding) through OpenSSL's base64 filter.
#pragma once

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

#include <string>

namespace runtime {

// Calls, input bytes and thread CPU time of encoding and decoding.
namespace base64::stat {
namespace encode {
extern atomic::value64u_t calls, size, time;
}
namespace decode {
extern atomic::value64u_t calls, size, time;
}
}  // namespace base64::stat

// Appends the base64 text of the bytes to `out`, on a single line.
void add_b64_encoded(lstr_t data, std::string& out);

// Appends the bytes decoded from base64 text to `out`. The text may be cut by white space
// into pieces, each a complete base64 text. Malformed text raises base64_exception; `out`
// then keeps what was appended before the faulty piece.
void add_b64_decoded(lstr_t text, std::string& out);

}  // namespace runtime
