// Arithmetic of signature checks on the system's curve: y^2 = x^3 - 3x + b over the field of
// p = 2^256 - 617, whose points but infinity all have the prime order q (cofactor 1). A check
// computes z1 G + z2 Q for numbers it knows and a public point Q; nothing in it is secret, so
// the code takes no care for constant time. Numbers are four 64-bit limbs, the least
// significant first.
#pragma once

#include <cstdint>

namespace gost::detail::arith {

struct number_t {
  std::uint64_t limb[4];
};

struct affine_t {
  number_t x, y;
};

// Whether the point z1 G + z2 Q is not infinity and its x coordinate, taken modulo q, is r.
// z1, z2 and r lie below q; Q is a point of the curve with coordinates below p.
bool x_mod_q_is(const number_t& z1, const number_t& z2, const affine_t& q_point, const number_t& r) noexcept;

}  // namespace gost::detail::arith
