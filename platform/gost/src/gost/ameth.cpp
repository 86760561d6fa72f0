// ASN.1 method of GOST R 34.10-2001 keys (object 811): public keys in SubjectPublicKeyInfo,
// comparison, printing and sizes. Private keys are not written in PKCS#8; the system keeps them in
// its own key files.
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "gost/keycodec.hpp"
#include "gost/methods.hpp"
#include "gost/ossl.hpp"

namespace gost::detail {
namespace {

// Borrows the EC_KEY held by pkey without taking a reference. The result is null when pkey holds
// no key.
EC_KEY* key_of(const EVP_PKEY* pkey) { return static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)); }

// Accepts only a SubjectPublicKeyInfo whose algorithm is id-GostR3410-2001, and returns 0
// otherwise. The parameter type, the parameter value and the key octets are handed to
// decode_public, which builds the key.
int pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pub) {
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* octets = nullptr;
  int length = 0;
  X509_ALGOR* alg = nullptr;
  if (!X509_PUBKEY_get0_param(&algorithm, &octets, &length, &alg, pub) ||
      OBJ_obj2nid(algorithm) != NID_id_GostR3410_2001)
    return 0;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  ec_key_ptr key(decode_public(ptype, pval, octets, length));
  // The guard owns the key until EVP_PKEY_assign succeeds. release() then passes ownership to
  // pkey; on failure the guard frees the key.
  if (!key || !EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, key.get())) return 0;
  key.release();
  return 1;
}

// On success, X509_PUBKEY_set0_param takes ownership of both the parameters and the octets. On any
// failure, both are freed here, and either may still be null at that point.
int pub_encode(X509_PUBKEY* pub, const EVP_PKEY* pkey) {
  EC_KEY* key = key_of(pkey);
  if (key == nullptr) return 0;
  ASN1_STRING* params = encode_key_params(key);
  auto* octets = static_cast<unsigned char*>(OPENSSL_malloc(public_octets_size));
  if (params == nullptr || octets == nullptr || !encode_public_octets(key, octets) ||
      !X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_id_GostR3410_2001), V_ASN1_SEQUENCE, params,
                              octets, public_octets_size)) {
    ASN1_STRING_free(params);
    OPENSSL_free(octets);
    return 0;
  }
  return 1;
}

// 1 equal, 0 different, -2 not comparable.
int pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  // Returns -2 when either key lacks a key, a group or a public point. Keys on different named
  // curves count as different without comparing points. EC_POINT_cmp's error result (-1) becomes
  // -2.
  const EC_KEY *ka = key_of(a), *kb = key_of(b);
  if (ka == nullptr || kb == nullptr) return -2;
  const EC_GROUP *ga = EC_KEY_get0_group(ka), *gb = EC_KEY_get0_group(kb);
  const EC_POINT *pa = EC_KEY_get0_public_key(ka), *pb = EC_KEY_get0_public_key(kb);
  if (ga == nullptr || gb == nullptr || pa == nullptr || pb == nullptr) return -2;
  if (EC_GROUP_get_curve_name(ga) != EC_GROUP_get_curve_name(gb)) return 0;
  switch (EC_POINT_cmp(ga, pa, pb, nullptr)) {
    case 0:
      return 1;
    case 1:
      return 0;
    default:
      return -2;
  }
}

// Prints X and Y in hex at indent + 3, then the curve's long name. It returns nonzero only when
// every write succeeds, because the writes are chained with &&.
int pub_print(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
  const EC_KEY* key = key_of(pkey);
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  const EC_POINT* point = key != nullptr ? EC_KEY_get0_public_key(key) : nullptr;
  bn_ptr x(BN_new()), y(BN_new());
  if (group == nullptr || point == nullptr || !x || !y ||
      !EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr))
    return 0;
  const char* curve = OBJ_nid2ln(EC_GROUP_get_curve_name(group));
  return BIO_indent(out, indent, 128) && BIO_printf(out, "Public key:\n") > 0 &&
         BIO_indent(out, indent + 3, 128) && BIO_printf(out, "X:") > 0 && BN_print(out, x.get()) &&
         BIO_printf(out, "\n") > 0 && BIO_indent(out, indent + 3, 128) &&
         BIO_printf(out, "Y:") > 0 && BN_print(out, y.get()) && BIO_printf(out, "\n") > 0 &&
         BIO_indent(out, indent, 128) &&
         BIO_printf(out, "Parameter set: %s\n", curve != nullptr ? curve : "unknown") > 0;
}

// 64 bytes is the signature size: 32 bytes of s followed by 32 bytes of r.
int pkey_size(const EVP_PKEY*) { return 64; }
int pkey_bits(const EVP_PKEY*) { return 256; }
int pkey_security_bits(const EVP_PKEY*) { return 128; }

void pkey_free(EVP_PKEY* pkey) { EC_KEY_free(key_of(pkey)); }

// Answers only the default-digest query; -2 marks every other control as unsupported. Returning 2
// rather than 1 tells OpenSSL the digest is mandatory.
int pkey_ctrl(EVP_PKEY*, int op, long, void* arg2) {
  if (op != ASN1_PKEY_CTRL_DEFAULT_MD_NID) return -2;
  *static_cast<int*>(arg2) = NID_id_GostR3411_94;
  return 2;  // the only digest these keys sign with
}

}  // namespace

// Creates the method for object 811 and sets the public-key, free, control and security-bits
// callbacks; no private-key callbacks are set. Returns null when allocation fails.
EVP_PKEY_ASN1_METHOD* new_asn1_method() {
  EVP_PKEY_ASN1_METHOD* m =
      EVP_PKEY_asn1_new(NID_id_GostR3410_2001, 0, "GOST2001", "GOST R 34.10-2001");
  if (m == nullptr) return nullptr;
  EVP_PKEY_asn1_set_public(m, pub_decode, pub_encode, pub_cmp, pub_print, pkey_size, pkey_bits);
  EVP_PKEY_asn1_set_free(m, pkey_free);
  EVP_PKEY_asn1_set_ctrl(m, pkey_ctrl);
  EVP_PKEY_asn1_set_security_bits(m, pkey_security_bits);
  return m;
}

}  // namespace gost::detail
