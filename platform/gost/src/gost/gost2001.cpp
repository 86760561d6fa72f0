// GOST R 34.10-2001 over OpenSSL's BIGNUM and EC: the curve, key generation, signing,
// verification and the VKO key agreement.
#include "gost/gost2001.hpp"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <cstring>

#include "gost/gost.h"
#include "gost/gost94.hpp"
#include "gost/objects.hpp"
#include "gost/ossl.hpp"

namespace gost::detail {
namespace {

// id-GostR3410-2001-CryptoPro-A-ParamSet (RFC 4357, 11.4).
constexpr char curve_p[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
constexpr char curve_a[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94";
constexpr char curve_b[] = "A6";
constexpr char curve_q[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
constexpr char curve_x[] = "1";
constexpr char curve_y[] = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";

// Hands the parsed BIGNUM to a bn_ptr; a string that fails to parse, or a failed allocation, gives
// null.
bn_ptr hex_bn(const char* hex) {
  BIGNUM* bn = nullptr;
  if (!BN_hex2bn(&bn, hex)) return nullptr;
  return bn_ptr(bn);
}

// Any failed step returns null, and the holders free what was built so far; on success the raw
// group goes to the caller. The generator gets order q and cofactor one, so the group's order is q
// itself.
EC_GROUP* build_group() {
  bn_ctx_ptr ctx(BN_CTX_new());
  bn_ptr p = hex_bn(curve_p), a = hex_bn(curve_a), b = hex_bn(curve_b), q = hex_bn(curve_q),
         x = hex_bn(curve_x), y = hex_bn(curve_y), one = hex_bn("1");
  if (!ctx || !p || !a || !b || !q || !x || !y || !one) return nullptr;
  ec_group_ptr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
  if (!group) return nullptr;
  ec_point_ptr g(EC_POINT_new(group.get()));
  if (!g || !EC_POINT_set_affine_coordinates(group.get(), g.get(), x.get(), y.get(), ctx.get()) ||
      !EC_GROUP_set_generator(group.get(), g.get(), q.get(), one.get()))
    return nullptr;
  // Only the name is set; the group keeps the explicit parameters built above.
  EC_GROUP_set_curve_name(group.get(), kst_gost_curve_nid());
  return group.release();
}

// The curve, built once.
const EC_GROUP* curve() {
  // A function-local static is built once, on the first call, even with threads; if that build
  // fails it stays null, so kst_gost2001_new_group then returns null for the life of the process.
  static const ec_group_ptr group(build_group());
  return group.get();
}

// e: the digest as a little-endian number modulo q, 1 when that is zero.
bn_ptr digest_number(const unsigned char* dgst, const BIGNUM* order, BN_CTX* ctx) {
  // The 32 bytes are read least significant first and reduced into [0, q). A digest whose value is
  // exactly q reduces to 0 and becomes 1, so verification can invert e and signing's k e term
  // never vanishes.
  bn_ptr e(BN_lebin2bn(dgst, 32, nullptr));
  if (!e || !BN_nnmod(e.get(), e.get(), order, ctx)) return nullptr;
  if (BN_is_zero(e.get()) && !BN_one(e.get())) return nullptr;
  return e;
}

// A secret scalar in [1, order - 1].
bn_ptr random_scalar(const BIGNUM* order) {
  // The scalar lives in secure memory with the constant-time flag. BN_priv_rand_range draws from
  // [0, order), and the loop redraws on 0, so the result lies in [1, order - 1].
  bn_ptr k(BN_secure_new());
  if (!k) return nullptr;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  do {
    if (!BN_priv_rand_range(k.get(), order)) return nullptr;
  } while (BN_is_zero(k.get()));
  return k;
}

}  // namespace

// Fails for the point at infinity, which has no affine coordinates, and for a coordinate too long
// for 32 bytes, where BN_bn2lebinpad returns -1.
bool point_to_le(const EC_GROUP* group, const EC_POINT* point, unsigned char out[64]) {
  bn_ptr x(BN_new()), y(BN_new());
  return x && y && EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) &&
         BN_bn2lebinpad(x.get(), out, 32) == 32 && BN_bn2lebinpad(y.get(), out + 32, 32) == 32;
}

// Null comes from an allocation failure or from EC_POINT_set_affine_coordinates refusing the pair.
EC_POINT* point_from_le(const EC_GROUP* group, const unsigned char in[64]) {
  bn_ptr x(BN_lebin2bn(in, 32, nullptr)), y(BN_lebin2bn(in + 32, 32, nullptr));
  ec_point_ptr point(EC_POINT_new(group));
  if (!x || !y || !point ||
      !EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr))
    return nullptr;
  return point.release();
}

bool vko(const EC_KEY* own, const EC_POINT* peer, const unsigned char ukm[8],
         unsigned char kek[32]) {
  const EC_GROUP* group = EC_KEY_get0_group(own);
  const BIGNUM* d = EC_KEY_get0_private_key(own);
  if (group == nullptr || d == nullptr || peer == nullptr) return false;
  // The product t = UKM * d is as secret as d, so it gets a secure context, secure memory and the
  // constant-time flag. A zero UKM is refused because it would make t zero and the shared point
  // infinity; a UKM whose first byte is 1 and the rest 0 gives u = 1, so t = d mod q.
  bn_ctx_ptr ctx(BN_CTX_secure_new());
  bn_ptr u(BN_lebin2bn(ukm, 8, nullptr)), t(BN_secure_new());
  ec_point_ptr shared(EC_POINT_new(group));
  if (!ctx || !u || !t || !shared || BN_is_zero(u.get())) return false;
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  // The curve's cofactor is 1, so the shared point is (UKM * d mod q) * peer.
  unsigned char xy[64];
  const bool ok = BN_mod_mul(t.get(), d, u.get(), EC_GROUP_get0_order(group), ctx.get()) &&
                  EC_POINT_mul(group, shared.get(), nullptr, peer, t.get(), ctx.get()) &&
                  !EC_POINT_is_at_infinity(group, shared.get()) &&
                  point_to_le(group, shared.get(), xy);
  // The KEK is the GOST R 34.11-94 hash of the 64-byte x-then-y encoding of the shared point.
  if (ok) hash(xy, sizeof xy, kek);
  // The buffer is wiped on failure too, because point_to_le may have written part of it.
  OPENSSL_cleanse(xy, sizeof xy);
  return ok;
}

// Each half is padded to 32 big-endian bytes, s first; a value that does not fit fails the size
// check.
bool pack_signature(const ECDSA_SIG* sig, unsigned char out[64]) {
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  return r != nullptr && s != nullptr && BN_bn2binpad(s, out, 32) == 32 &&
         BN_bn2binpad(r, out + 32, 32) == 32;
}

ECDSA_SIG* unpack_signature(const unsigned char in[64]) {
  bn_ptr s(BN_bin2bn(in, 32, nullptr)), r(BN_bin2bn(in + 32, 32, nullptr));
  ecdsa_sig_ptr sig(ECDSA_SIG_new());
  if (!s || !r || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return nullptr;
  // ECDSA_SIG_set0 takes r and s only when it succeeds, so the holders let go of them only after
  // that; on failure they still free both.
  r.release();
  s.release();
  return sig.release();
}

}  // namespace gost::detail

using namespace gost::detail;

extern "C" {

EC_GROUP* kst_gost2001_new_group(void) {
  const EC_GROUP* group = curve();
  return group != nullptr ? EC_GROUP_dup(group) : nullptr;
}

int kst_gost2001_generate_key(EC_KEY* key) {
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  if (group == nullptr) return 0;
  bn_ptr d = random_scalar(EC_GROUP_get0_order(group));
  ec_point_ptr pub(EC_POINT_new(group));
  bn_ctx_ptr ctx(BN_CTX_secure_new());
  if (!d || !pub || !ctx || !EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      !EC_KEY_set_private_key(key, d.get()) || !EC_KEY_set_public_key(key, pub.get()))
    return 0;
  // Succeeds only when params_of gives a non-null result for the key after both halves are set.
  return params_of(key) != nullptr;
}

ECDSA_SIG* kst_gost2001_sign(const unsigned char* dgst, int dlen, EC_KEY* key) {
  if (dgst == nullptr || dlen != 32 || key == nullptr) return nullptr;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  if (group == nullptr || d == nullptr) return nullptr;
  const BIGNUM* q = EC_GROUP_get0_order(group);
  bn_ctx_ptr ctx(BN_CTX_secure_new());
  if (!ctx) return nullptr;
  bn_ptr e = digest_number(dgst, q, ctx.get());
  bn_ptr r(BN_new()), s(BN_new()), rd(BN_secure_new()), ke(BN_secure_new()), x(BN_new());
  ec_point_ptr c(EC_POINT_new(group));
  if (!e || !r || !s || !rd || !ke || !x || !c) return nullptr;
  // Each pass draws a fresh k, freed at the end of the pass. Only a zero r or a zero s leads to
  // another pass; an allocation or arithmetic failure ends the call with null.
  for (;;) {
    bn_ptr k = random_scalar(q);
    // C = kG, r = x_C mod q, s = (r d + k e) mod q; a zero r or s takes another k.
    if (!k || !EC_POINT_mul(group, c.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, c.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), q, ctx.get()))
      return nullptr;
    if (BN_is_zero(r.get())) continue;
    if (!BN_mod_mul(rd.get(), r.get(), d, q, ctx.get()) ||
        !BN_mod_mul(ke.get(), k.get(), e.get(), q, ctx.get()) ||
        !BN_mod_add(s.get(), rd.get(), ke.get(), q, ctx.get()))
      return nullptr;
    if (!BN_is_zero(s.get())) break;
  }
  ecdsa_sig_ptr sig(ECDSA_SIG_new());
  // As in unpack_signature, r and s pass to the signature only once ECDSA_SIG_set0 succeeds.
  if (!sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return nullptr;
  r.release();
  s.release();
  return sig.release();
}

int kst_gost2001_verify(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* key) {
  if (dgst == nullptr || dlen != 32 || sig == nullptr || key == nullptr) return 0;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (group == nullptr || pub == nullptr || r == nullptr || s == nullptr) return 0;
  const BIGNUM* q = EC_GROUP_get0_order(group);
  // The range 0 < r, s < q is checked before any arithmetic. This makes q - r below the exact
  // negation of r modulo q.
  if (BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s) ||
      BN_cmp(r, q) >= 0 || BN_cmp(s, q) >= 0)
    return 0;
  // Verification handles no secret, so a plain context suffices. Every failure, from a bad
  // signature to an allocation error, returns 0.
  bn_ctx_ptr ctx(BN_CTX_new());
  if (!ctx) return 0;
  bn_ptr e = digest_number(dgst, q, ctx.get());
  bn_ptr v(BN_new()), z1(BN_new()), z2(BN_new()), x(BN_new()), rr(BN_new());
  ec_point_ptr c(EC_POINT_new(group));
  // v = e^-1, z1 = s v, z2 = -r v (mod q); C = z1 G + z2 Q; valid when x_C mod q == r.
  if (!e || !v || !z1 || !z2 || !x || !rr || !c ||
      !BN_mod_inverse(v.get(), e.get(), q, ctx.get()) ||
      !BN_mod_mul(z1.get(), s, v.get(), q, ctx.get()) || !BN_sub(z2.get(), q, r) ||
      !BN_mod_mul(z2.get(), z2.get(), v.get(), q, ctx.get()) ||
      !EC_POINT_mul(group, c.get(), z1.get(), pub, z2.get(), ctx.get()) ||
      EC_POINT_is_at_infinity(group, c.get()) ||
      !EC_POINT_get_affine_coordinates(group, c.get(), x.get(), nullptr, ctx.get()) ||
      !BN_nnmod(rr.get(), x.get(), q, ctx.get()))
    return 0;
  // rr and r both lie in [0, q), so equal numbers mean a valid signature.
  return BN_cmp(rr.get(), r) == 0 ? 1 : 0;
}

}  // extern "C"
