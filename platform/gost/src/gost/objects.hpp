// Object identifiers and the EC_KEY parameter record of the library.
#pragma once

#include <openssl/types.h>

#include "gost/gost.h"

namespace gost::detail {

// The parameter record of `key`, created when missing (a key made before the ex-data index
// existed has none). Null only when OpenSSL cannot store it.
kst_gost2001_params* params_of(EC_KEY* key);

// The record without creating one.
const kst_gost2001_params* find_params(const EC_KEY* key);

}  // namespace gost::detail
