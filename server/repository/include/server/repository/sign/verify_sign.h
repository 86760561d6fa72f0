// The signature trailer of the update network's signed texts (the product list, each
// product's "current" file and the state listings), and the update verification keys.
//
// The trailer is the last 192 characters of the text, nothing after them: three fields of 64
// hexadecimal digits, the GOST R 34.11-94 digest of everything before the trailer, then r and
// s of its GOST R 34.10-2001 signature. Each field is eight 32-bit words of 8 digits, most
// significant digit first, word 0 first (for r and s word 0 is the least significant).
#pragma once

#include <string>
#include <vector>

#include "runtime/security/gost_signature.h"
#include "runtime/text/lstr.h"

namespace server::repository {

// The update verification keys, tried in order.
using gost_keys_t = std::vector<runtime::security::sh_gost_signature_t>;

namespace utils {

// Checks the trailer against the keys and cuts it off. parse_exception "incorrect size of
// sign" (shorter than a trailer), "no GOST keys", "incorrect signature", or "incorrect
// signature because of %s" when a key is unusable; a trailer digit that is not hexadecimal
// gives the number format error. The view is shortened before the keys are tried; the string
// is left as it was on failure.
void verify_sign(runtime::lstr_t& text, const gost_keys_t& keys);
void verify_sign(std::string& text, const gost_keys_t& keys);
// The same for a text read in pieces: `digest` is the GOST R 34.11-94 digest of the text before
// its trailer, `trailer` the trailer's 192 characters. The same errors but the one of the size.
void verify_sign_digest(const unsigned digest[8], const char* trailer, const gost_keys_t& keys);

// The public keys of the regular files of the directory whose names end in ".upub" (any
// case), in the order of the listing. A file that does not load is logged and skipped.
gost_keys_t load_gost_keys(const std::string& directory);

}  // namespace utils
}  // namespace server::repository
