// The library's own access to the BIGNUM of a big number (conversions to and from text).
#pragma once

#include "runtime/big/number.h"

namespace runtime::big {

struct number_access {
  static bignum_st* bn(number& n) { return n.bn_; }
  static const bignum_st* bn(const number& n) { return n.bn_; }
};

}  // namespace runtime::big
