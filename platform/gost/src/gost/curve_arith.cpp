#include "gost/curve_arith.hpp"

#include <mutex>

namespace gost::detail::arith {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// 2^256 - p: a carry out of the top limb is worth this much modulo p.
constexpr u64 k_fold = 617;
constexpr number_t k_p = {{0xFFFFFFFFFFFFFD97ull, ~0ull, ~0ull, ~0ull}};
constexpr number_t k_q = {{0x45841B09B761B893ull, 0x6C611070995AD100ull, ~0ull, ~0ull}};

constexpr number_t difference(const number_t& a, const number_t& b) {
  number_t t{};
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    t.limb[i] = a.limb[i] - b.limb[i] - borrow;
    borrow = a.limb[i] < b.limb[i] || (a.limb[i] == b.limb[i] && borrow) ? 1 : 0;
  }
  return t;
}
// An x coordinate below p that is at least q leaves x - q modulo q, a residue below p - q.
constexpr number_t k_p_minus_q = difference(k_p, k_q);
static_assert(k_p_minus_q.limb[0] == 0xBA7BE4F6489E4504ull && k_p_minus_q.limb[1] == 0x939EEF8F66A52EFFull &&
              k_p_minus_q.limb[2] == 0 && k_p_minus_q.limb[3] == 0);
constexpr number_t k_gx = {{1, 0, 0, 0}};
constexpr number_t k_gy = {{0x22ACC99C9E9F1E14ull, 0x35294F2DDF23E3B1ull, 0x27DF505A453F2B76ull, 0x8D91E471E0989CDAull}};

// Field elements are kept below 2^256, not always below p; `canonical` brings them below p.

// Adds `top` times 2^256 (as `top` times k_fold) to t, until nothing carries out.
number_t fold(number_t t, u64 top) noexcept {
  while (top != 0) {
    u128 acc = u128(top) * k_fold + t.limb[0];
    t.limb[0] = static_cast<u64>(acc);
#pragma GCC unroll 3
    for (int i = 1; i < 4; ++i) {
      acc = (acc >> 64) + t.limb[i];
      t.limb[i] = static_cast<u64>(acc);
    }
    top = static_cast<u64>(acc >> 64);
  }
  return t;
}

number_t add(const number_t& a, const number_t& b) noexcept {
  number_t t;
  u128 acc = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    acc += u128(a.limb[i]) + b.limb[i];
    t.limb[i] = static_cast<u64>(acc);
    acc >>= 64;
  }
  return fold(t, static_cast<u64>(acc));
}

number_t sub(const number_t& a, const number_t& b) noexcept {
  number_t t;
  u64 borrow = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a.limb[i]) - b.limb[i] - borrow;
    t.limb[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  // A borrow out of the top stands for 2^256, worth k_fold: take k_fold off, as often as that
  // borrows again (twice at most).
  while (borrow != 0) {
    u128 d = u128(t.limb[0]) - k_fold;
    t.limb[0] = static_cast<u64>(d);
#pragma GCC unroll 3
    for (int i = 1; i < 4; ++i) {
      d = u128(t.limb[i]) - ((d >> 64) & 1);
      t.limb[i] = static_cast<u64>(d);
    }
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return t;
}

number_t mul(const number_t& a, const number_t& b) noexcept {
  u64 w[8] = {};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    u128 acc = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      acc += u128(a.limb[i]) * b.limb[j] + w[i + j];
      w[i + j] = static_cast<u64>(acc);
      acc >>= 64;
    }
    w[i + 4] = static_cast<u64>(acc);
  }
  // The high half times k_fold joins the low half.
  number_t t;
  u128 acc = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    acc += u128(w[i + 4]) * k_fold + w[i];
    t.limb[i] = static_cast<u64>(acc);
    acc >>= 64;
  }
  return fold(t, static_cast<u64>(acc));
}

number_t sqr(const number_t& a) noexcept { return mul(a, a); }

bool less(const number_t& a, const number_t& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
  }
  return false;
}

bool equal(const number_t& a, const number_t& b) noexcept {
  return a.limb[0] == b.limb[0] && a.limb[1] == b.limb[1] && a.limb[2] == b.limb[2] && a.limb[3] == b.limb[3];
}

// The value below p; anything below 2^256 is less than 2p.
number_t canonical(const number_t& a) noexcept {
  if (less(a, k_p)) return a;
  number_t t;
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a.limb[i]) - k_p.limb[i] - borrow;
    t.limb[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return t;
}

bool is_zero(const number_t& a) noexcept {
  const number_t c = canonical(a);
  return (c.limb[0] | c.limb[1] | c.limb[2] | c.limb[3]) == 0;
}

// Points in Jacobian coordinates: (X, Y, Z) is (X / Z^2, Y / Z^3).
struct point_t {
  number_t x, y, z;
  bool infinity;
};

point_t from_affine(const affine_t& a) noexcept { return {a.x, a.y, {{1, 0, 0, 0}}, false}; }

point_t negate(const point_t& p) noexcept { return {p.x, sub(number_t{}, p.y), p.z, p.infinity}; }

// 2P for a = -3 (Bernstein-Lange dbl-2001-b). No point of the curve has y = 0 (its order is
// odd), so the double of a point is never infinity.
point_t twice(const point_t& p) noexcept {
  if (p.infinity) return p;
  const number_t delta = sqr(p.z);
  const number_t gamma = sqr(p.y);
  const number_t beta = mul(p.x, gamma);
  const number_t alpha3 = mul(sub(p.x, delta), add(p.x, delta));
  const number_t alpha = add(alpha3, add(alpha3, alpha3));
  const number_t beta4 = add(add(beta, beta), add(beta, beta));
  const number_t beta8 = add(beta4, beta4);
  point_t r;
  r.infinity = false;
  r.x = sub(sqr(alpha), beta8);
  r.z = sub(sub(sqr(add(p.y, p.z)), gamma), delta);
  const number_t gamma2 = sqr(gamma);
  const number_t gamma2_8 = add(add(add(gamma2, gamma2), add(gamma2, gamma2)), add(add(gamma2, gamma2), add(gamma2, gamma2)));
  r.y = sub(mul(alpha, sub(beta4, r.x)), gamma2_8);
  return r;
}

// P1 + P2 (Bernstein-Lange add-2007-bl), with the cases the formulas do not cover: either
// point infinity, equal points (doubled) and opposite points (infinity).
point_t sum(const point_t& p1, const point_t& p2) noexcept {
  if (p1.infinity) return p2;
  if (p2.infinity) return p1;
  const number_t z1z1 = sqr(p1.z), z2z2 = sqr(p2.z);
  const number_t u1 = mul(p1.x, z2z2), u2 = mul(p2.x, z1z1);
  const number_t s1 = mul(mul(p1.y, p2.z), z2z2), s2 = mul(mul(p2.y, p1.z), z1z1);
  const number_t h = sub(u2, u1);
  const number_t s_diff = sub(s2, s1);
  if (is_zero(h)) {
    if (is_zero(s_diff)) return twice(p1);
    point_t none{};
    none.infinity = true;
    return none;
  }
  const number_t h2 = add(h, h);
  const number_t i = sqr(h2);
  const number_t j = mul(h, i);
  const number_t rr = add(s_diff, s_diff);
  const number_t v = mul(u1, i);
  point_t r;
  r.infinity = false;
  r.x = sub(sub(sqr(rr), j), add(v, v));
  const number_t s1j = mul(s1, j);
  r.y = sub(mul(rr, sub(v, r.x)), add(s1j, s1j));
  r.z = mul(sub(sub(sqr(add(p1.z, p2.z)), z1z1), z2z2), h);
  return r;
}

// Width-5 non-adjacent form: digits 0 or odd in -15..15, least significant first, so that the
// number is the sum of digit i times 2^i; a nonzero digit is followed by four zeros. Returns
// the count of digits.
constexpr int k_window = 5;
constexpr int k_table = 1 << (k_window - 2);  // odd multiples 1, 3, ..., 15

int recode(const number_t& n, signed char digits[257]) noexcept {
  u64 k[5] = {n.limb[0], n.limb[1], n.limb[2], n.limb[3], 0};
  const auto is_nonzero = [&k] { return (k[0] | k[1] | k[2] | k[3] | k[4]) != 0; };
  int count = 0;
  while (is_nonzero()) {
    int digit = 0;
    if (k[0] & 1) {
      digit = static_cast<int>(k[0] & ((1u << k_window) - 1));
      if (digit >= 1 << (k_window - 1)) digit -= 1 << k_window;
      // k -= digit: k's low bits become zero.
      if (digit > 0) {
        u128 d = u128(k[0]) - static_cast<u64>(digit);
        k[0] = static_cast<u64>(d);
        for (int i = 1; i < 5 && (d >> 64) != 0; ++i) {
          d = u128(k[i]) - 1;
          k[i] = static_cast<u64>(d);
        }
      } else {
        u128 acc = u128(k[0]) + static_cast<u64>(-digit);
        k[0] = static_cast<u64>(acc);
        for (int i = 1; i < 5 && (acc >> 64) != 0; ++i) {
          acc = u128(k[i]) + 1;
          k[i] = static_cast<u64>(acc);
        }
      }
    }
    digits[count++] = static_cast<signed char>(digit);
    for (int i = 0; i < 4; ++i) k[i] = k[i] >> 1 | k[i + 1] << 63;
    k[4] >>= 1;
  }
  return count;
}

// The odd multiples P, 3P, ..., 15P.
void odd_multiples(const point_t& p, point_t table[k_table]) noexcept {
  const point_t p2 = twice(p);
  table[0] = p;
  for (int i = 1; i < k_table; ++i) table[i] = sum(table[i - 1], p2);
}

// The generator's multiples, made once.
const point_t* generator_table() {
  static point_t table[k_table];
  static std::once_flag made;
  std::call_once(made, [] { odd_multiples(from_affine({k_gx, k_gy}), table); });
  return table;
}

point_t add_digit(const point_t& acc, const point_t table[k_table], int digit) noexcept {
  return digit > 0 ? sum(acc, table[digit / 2]) : sum(acc, negate(table[-digit / 2]));
}

}  // namespace

bool x_mod_q_is(const number_t& z1, const number_t& z2, const affine_t& q_point, const number_t& r) noexcept {
  const point_t* g_table = generator_table();
  point_t q_table[k_table];
  odd_multiples(from_affine(q_point), q_table);
  signed char d1[257] = {}, d2[257] = {};
  const int n1 = recode(z1, d1), n2 = recode(z2, d2);
  point_t acc{};
  acc.infinity = true;
  for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; --i) {
    acc = twice(acc);
    if (d1[i] != 0) acc = add_digit(acc, g_table, d1[i]);
    if (d2[i] != 0) acc = add_digit(acc, q_table, d2[i]);
  }
  if (acc.infinity || is_zero(acc.z)) return false;
  // x = X / Z^2 lies below p; x mod q is x, or x - q when x is at least q. So x mod q = r when
  // X = r Z^2, or X = (r + q) Z^2 with r + q below p.
  const number_t zz = sqr(acc.z);
  const number_t x = canonical(acc.x);
  if (equal(canonical(mul(r, zz)), x)) return true;
  if (!less(r, k_p_minus_q)) return false;
  number_t r_plus_q;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += u128(r.limb[i]) + k_q.limb[i];
    r_plus_q.limb[i] = static_cast<u64>(carry);
    carry >>= 64;
  }
  return equal(canonical(mul(r_plus_q, zz)), x);
}

}  // namespace gost::detail::arith
