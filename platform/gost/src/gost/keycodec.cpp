// Public-key encoding shared by the ASN.1 method and the key transport.
#include "gost/keycodec.hpp"

#include <openssl/objects.h>

#include "gost/asn1.h"
#include "gost/gost.h"
#include "gost/gost2001.hpp"
#include "gost/objects.hpp"
#include "gost/ossl.hpp"

namespace gost::detail {
namespace {

using key_params_ptr = ossl_ptr<KST_GOST_KEY_PARAMS, KST_GOST_KEY_PARAMS_free>;
using octets_ptr = ossl_ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using string_ptr = ossl_ptr<ASN1_STRING, ASN1_STRING_free>;

}  // namespace

// The key's group must carry the system curve's name and its record must name both a hash and a
// cipher parameter set. Because `params_of` attaches a record to a key that has none, the key is
// taken non-const. The caller owns the returned string.
ASN1_STRING* encode_key_params(EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  // A missing record is created here with the system's parameter set in both fields, so a key made
  // before the ex-data index existed still passes the checks below.
  const kst_gost2001_params* rec = params_of(key);
  if (group == nullptr || rec == nullptr ||
      EC_GROUP_get_curve_name(group) != kst_gost_curve_nid() || rec->hash_paramset == NID_undef ||
      rec->cipher_paramset == NID_undef)
    return nullptr;
  key_params_ptr params(KST_GOST_KEY_PARAMS_new());
  if (!params) return nullptr;
  // The table objects of OBJ_nid2obj are not freed with the structure.
  params->key_params = OBJ_nid2obj(kst_gost_curve_nid());
  params->hash_params = OBJ_nid2obj(rec->hash_paramset);
  params->cipher_params = OBJ_nid2obj(rec->cipher_paramset);
  // `OBJ_nid2obj` yields null for a number it does not know, so a parameter set that was never
  // registered ends the encoding.
  if (params->key_params == nullptr || params->hash_params == nullptr ||
      params->cipher_params == nullptr)
    return nullptr;
  string_ptr out(ASN1_STRING_new());
  if (!out) return nullptr;
  unsigned char* der = nullptr;
  // With `der` null, `i2d` allocates a buffer of exactly `len` bytes for the encoding.
  const int len = i2d_KST_GOST_KEY_PARAMS(params.get(), &der);
  if (len <= 0) return nullptr;
  // `set0` hands `der` to `out` without copying it, so freeing the string frees the encoding as
  // well.
  ASN1_STRING_set0(out.get(), der, len);
  return out.release();
}

// The two-byte DER header (tag, short-form length 64) is written by hand before the 64 point
// bytes, giving 2 + 64 = 66 bytes. The header is written even when the key has no public point, in
// which case false is returned.
bool encode_public_octets(const EC_KEY* key, unsigned char out[public_octets_size]) {
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  out[0] = V_ASN1_OCTET_STRING;
  out[1] = 64;
  return pub != nullptr && point_to_le(EC_KEY_get0_group(key), pub, out + 2);
}

// The curve is taken only from the parameters' object number. The group itself is always built
// fresh by `kst_gost2001_new_group`, not from the encoding.
EC_KEY* decode_public(int ptype, const void* pval, const unsigned char* octets, int length) {
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr || octets == nullptr) return nullptr;
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  key_params_ptr params(d2i_KST_GOST_KEY_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
  if (!params || OBJ_obj2nid(params->key_params) != kst_gost_curve_nid()) return nullptr;
  p = octets;
  octets_ptr point_octets(d2i_ASN1_OCTET_STRING(nullptr, &p, length));
  // The key octets must be exactly one OCTET STRING that uses all `length` bytes, with no trailing
  // data, and carries 64 content bytes.
  if (!point_octets || p != octets + length || ASN1_STRING_length(point_octets.get()) != 64)
    return nullptr;
  ec_key_ptr key(EC_KEY_new());
  ec_group_ptr group(kst_gost2001_new_group());
  if (!key || !group || !EC_KEY_set_group(key.get(), group.get())) return nullptr;
  ec_point_ptr point(point_from_le(group.get(), ASN1_STRING_get0_data(point_octets.get())));
  // The record created here holds the system's parameter set and is overwritten just below by the
  // sets that were found.
  kst_gost2001_params* rec = params_of(key.get());
  if (!point || rec == nullptr || !EC_KEY_set_public_key(key.get(), point.get())) return nullptr;
  rec->hash_paramset = OBJ_obj2nid(params->hash_params);
  // A missing cipher parameter set falls back to the CryptoPro A parameter set.
  rec->cipher_paramset = params->cipher_params != nullptr
                             ? OBJ_obj2nid(params->cipher_params)
                             : NID_id_Gost28147_89_CryptoPro_A_ParamSet;
  return key.release();
}

}  // namespace gost::detail
