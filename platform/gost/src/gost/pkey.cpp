// Public-key method of GOST R 34.10-2001 keys (object 811): signing and verification of 32-byte
// GOST R 34.11-94 digests, and transport of a 32-byte key (EVP_PKEY_encrypt / EVP_PKEY_decrypt).
//
// Key transport follows RFC 4490: an ephemeral key pair on the recipient's curve, a UKM of
// 8 random bytes, the VKO GOST R 34.10-2001 agreement for the key-encryption key and the
// CryptoPro key wrap; the result is the DER GostR3410-KeyTransport with the system's parameter
// set as encryptionParamSet. The wrap's MAC makes a wrong private key or damaged data fail.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstring>

#include "gost/asn1.h"
#include "gost/gost.h"
#include "gost/gost2001.hpp"
#include "gost/keycodec.hpp"
#include "gost/keywrap.hpp"
#include "gost/methods.hpp"
#include "gost/objects.hpp"
#include "gost/ossl.hpp"

namespace gost::detail {
namespace {

using transport_ptr = ossl_ptr<KST_GOST_KEY_TRANSPORT, KST_GOST_KEY_TRANSPORT_free>;
using public_key_ptr = ossl_ptr<KST_GOST_PUBLIC_KEY, KST_GOST_PUBLIC_KEY_free>;

// Sign and verify accept only 32-byte digests, and key transport moves only 32-byte keys.
constexpr std::size_t signature_size = 64;
constexpr std::size_t digest_size = 32;
constexpr std::size_t key_size = 32;

// Each context has its own record. `md` stays null until an `EVP_PKEY_CTRL_MD` control sets it.
struct pkey_data {
  const EVP_MD* md = nullptr;
};

pkey_data* data_of(EVP_PKEY_CTX* ctx) {
  return static_cast<pkey_data*>(EVP_PKEY_CTX_get_data(ctx));
}

// This is null when the context holds no key.
EC_KEY* key_of(EVP_PKEY_CTX* ctx) {
  return static_cast<EC_KEY*>(EVP_PKEY_get0(EVP_PKEY_CTX_get0_pkey(ctx)));
}

// Zeroed allocation leaves `md` null.
int init(EVP_PKEY_CTX* ctx) {
  auto* data = static_cast<pkey_data*>(OPENSSL_zalloc(sizeof(pkey_data)));
  if (data == nullptr) return 0;
  EVP_PKEY_CTX_set_data(ctx, data);
  return 1;
}

// Only a method pointer is held, so copying the struct after `init` is enough to duplicate the
// context.
int copy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
  if (!init(dst)) return 0;
  *data_of(dst) = *data_of(const_cast<EVP_PKEY_CTX*>(src));
  return 1;
}

// Resetting the data to null makes a second cleanup free nothing.
void cleanup(EVP_PKEY_CTX* ctx) {
  OPENSSL_free(data_of(ctx));
  EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// Only GOST R 34.11-94 digests are accepted. Any other control returns -2, which OpenSSL reads as
// an unsupported command.
int ctrl(EVP_PKEY_CTX* ctx, int type, int, void* p2) {
  switch (type) {
    case EVP_PKEY_CTRL_MD: {
      const auto* md = static_cast<const EVP_MD*>(p2);
      if (md == nullptr || EVP_MD_get_type(md) != NID_id_GostR3411_94) {
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
        return 0;
      }
      data_of(ctx)->md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD**>(p2) = data_of(ctx)->md;
      return 1;
    default:
      return -2;
  }
}

int sign(EVP_PKEY_CTX* ctx, unsigned char* sig, std::size_t* siglen, const unsigned char* tbs,
         std::size_t tbslen) {
  // A null `sig` is a length query, answered without a key or a digest.
  if (sig == nullptr) {
    *siglen = signature_size;
    return 1;
  }
  if (*siglen < signature_size) {
    ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (tbslen != digest_size) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
    return 0;
  }
  // `pack_signature` writes exactly `signature_size` bytes into `sig`.
  ecdsa_sig_ptr s(kst_gost2001_sign(tbs, static_cast<int>(tbslen), key_of(ctx)));
  if (!s || !pack_signature(s.get(), sig)) return 0;
  *siglen = signature_size;
  return 1;
}

int verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, std::size_t siglen,
           const unsigned char* tbs, std::size_t tbslen) {
  // Wrong sizes report failure without raising an error. Only a result of 1 counts as valid, so
  // any other result from `kst_gost2001_verify` becomes 0.
  if (siglen != signature_size || tbslen != digest_size) return 0;
  ecdsa_sig_ptr s(unpack_signature(sig));
  return s && kst_gost2001_verify(tbs, static_cast<int>(tbslen), s.get(), key_of(ctx)) == 1;
}

bool set_octets(ASN1_OCTET_STRING* s, const unsigned char* data, int length) {
  return ASN1_OCTET_STRING_set(s, data, length) == 1;
}

// DER of a transport; with null `ephemeral` a placeholder of the same size (for the length query).
int encode_transport(EC_KEY* ephemeral, EC_KEY* recipient, const unsigned char ukm[8],
                     const unsigned char encrypted[32], const unsigned char mac[4],
                     unsigned char** der) {
  // For the length query the recipient's parameters are encoded and the point octets stay a header
  // followed by zeros.
  EC_KEY* key = ephemeral != nullptr ? ephemeral : recipient;
  transport_ptr t(KST_GOST_KEY_TRANSPORT_new());
  public_key_ptr pub(KST_GOST_PUBLIC_KEY_new());
  ossl_ptr<ASN1_STRING, ASN1_STRING_free> params(encode_key_params(key));
  // The header is filled in ahead of time so the placeholder is still a well-formed OCTET STRING.
  // A real ephemeral key overwrites all 66 bytes.
  unsigned char octets[public_octets_size] = {V_ASN1_OCTET_STRING, 64};
  if (!t || !pub || !params || (ephemeral != nullptr && !encode_public_octets(ephemeral, octets)))
    return 0;
  // `X509_ALGOR_set0` takes over `params` only when it succeeds, which is why the release comes
  // after the check.
  if (!X509_ALGOR_set0(pub->algorithm, OBJ_nid2obj(NID_id_GostR3410_2001), V_ASN1_SEQUENCE,
                       params.get()))
    return 0;
  params.release();
  // The BIT STRING holds the whole 66-byte DER OCTET STRING, not just the bare point.
  if (!ASN1_BIT_STRING_set(pub->key, octets, sizeof octets)) return 0;
  // No unused bits in the last byte.
  pub->key->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  // With this flag set, OpenSSL writes the stated zero unused bits instead of dropping trailing
  // zero bytes. Without it, the all-zero placeholder would encode shorter.
  pub->key->flags |= ASN1_STRING_FLAG_BITS_LEFT;

  // The new parameters belong to `t` as soon as they are assigned, and are freed with it on any
  // later failure.
  t->params = KST_GOST_TRANSPORT_PARAMS_new();
  if (t->params == nullptr || !set_octets(t->key->encrypted_key, encrypted, 32) ||
      !set_octets(t->key->mac, mac, 4) || !set_octets(t->params->ukm, ukm, 8))
    return 0;
  // The encryptionParamSet is always the system's parameter set, whatever records the keys carry.
  t->params->cipher_params = OBJ_nid2obj(kst_gost_paramset_nid());
  t->params->ephemeral_key = pub.release();
  // With a null `der` only the length is computed. With `der` pointing to null, OpenSSL allocates
  // the output buffer.
  return i2d_KST_GOST_KEY_TRANSPORT(t.get(), der);
}

int encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
            std::size_t inlen) {
  EC_KEY* recipient = key_of(ctx);
  if (inlen != key_size || recipient == nullptr) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
    return 0;
  }
  // The zeroed buffers feed the placeholder used by the length query.
  unsigned char ukm[8] = {}, encrypted[32] = {}, mac[4] = {}, kek[32];
  if (out == nullptr) {
    const int len = encode_transport(nullptr, recipient, ukm, encrypted, mac, nullptr);
    if (len <= 0) return 0;
    *outlen = static_cast<std::size_t>(len);
    return 1;
  }
  // The ephemeral pair is generated on the recipient's group, so the agreement below works with
  // the recipient's point.
  ec_key_ptr ephemeral(EC_KEY_new());
  if (!ephemeral || !EC_KEY_set_group(ephemeral.get(), EC_KEY_get0_group(recipient)) ||
      !kst_gost2001_generate_key(ephemeral.get()))
    return 0;
  const unsigned char zero[8] = {};
  // A UKM of eight zero bytes is drawn again.
  do {
    if (RAND_bytes(ukm, sizeof ukm) != 1) return 0;
  } while (std::memcmp(ukm, zero, sizeof ukm) == 0);
  // The KEK comes from the ephemeral private key and the recipient's point. `decrypt` uses the
  // recipient's private key and the ephemeral point with the same UKM to reach the same KEK.
  if (!vko(ephemeral.get(), EC_KEY_get0_public_key(recipient), ukm, kek)) return 0;
  wrap_key(kek, ukm, in, encrypted, mac);
  OPENSSL_cleanse(kek, sizeof kek);

  unsigned char* der = nullptr;
  const int len = encode_transport(ephemeral.get(), recipient, ukm, encrypted, mac, &der);
  if (len <= 0) return 0;
  // When `*outlen` is too small, an error is raised, `*outlen` is left as it was, and the encoding
  // is still freed.
  const bool fits = *outlen >= static_cast<std::size_t>(len);
  if (fits) {
    std::memcpy(out, der, static_cast<std::size_t>(len));
    *outlen = static_cast<std::size_t>(len);
  } else {
    ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
  }
  OPENSSL_free(der);
  return fits ? 1 : 0;
}

int decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
            std::size_t inlen) {
  // The length query returns 32 without parsing `in`.
  if (out == nullptr) {
    *outlen = key_size;
    return 1;
  }
  if (*outlen < key_size) {
    ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  EC_KEY* own = key_of(ctx);
  const unsigned char* p = in;
  // `d2i` advances `p`, so the check `p != in + inlen` below rejects trailing bytes.
  transport_ptr t(d2i_KST_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(inlen)));
  const KST_GOST_TRANSPORT_PARAMS* params = t ? t->params : nullptr;
  if (own == nullptr || params == nullptr || params->ephemeral_key == nullptr || p != in + inlen ||
      OBJ_obj2nid(params->cipher_params) != kst_gost_paramset_nid() ||
      ASN1_STRING_length(params->ukm) != 8 || ASN1_STRING_length(t->key->encrypted_key) != 32 ||
      ASN1_STRING_length(t->key->mac) != 4) {
    ERR_raise(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&algorithm, &ptype, &pval, params->ephemeral_key->algorithm);
  const ASN1_BIT_STRING* bits = params->ephemeral_key->key;
  const bool whole_bytes = (bits->flags & 0x07) == 0;  // no unused bits in the key's BIT STRING
  // Only an algorithm-811 key whose BIT STRING uses whole bytes is decoded. Anything else leaves
  // `ephemeral` null, which the check below turns into a decode error.
  ec_key_ptr ephemeral(
      whole_bytes && OBJ_obj2nid(algorithm) == NID_id_GostR3410_2001
          ? decode_public(ptype, pval, ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits))
          : nullptr);
  // The ephemeral key carries the system's parameter sets like every key the system makes.
  const kst_gost2001_params* eph_params = ephemeral ? find_params(ephemeral.get()) : nullptr;
  unsigned char kek[32];
  // `decode_public` filled the record from the sets in the ephemeral key's parameters, so both
  // sets must be the system's. A null record covers every earlier decoding failure.
  if (eph_params == nullptr || eph_params->hash_paramset != kst_gost_paramset_nid() ||
      eph_params->cipher_paramset != kst_gost_paramset_nid() ||
      !vko(own, EC_KEY_get0_public_key(ephemeral.get()), ASN1_STRING_get0_data(params->ukm), kek)) {
    ERR_raise(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // On a MAC mismatch `unwrap_key` has already zeroed `out`, so no partial key is left behind.
  const bool ok = unwrap_key(kek, ASN1_STRING_get0_data(params->ukm),
                             ASN1_STRING_get0_data(t->key->encrypted_key),
                             ASN1_STRING_get0_data(t->key->mac), out);
  OPENSSL_cleanse(kek, sizeof kek);
  if (!ok) {
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    return 0;
  }
  *outlen = key_size;
  return 1;
}

}  // namespace

// Flags are 0. The init callbacks of the sign, verify, encrypt and decrypt steps are null, so only
// `init`, `copy` and `cleanup` manage the per-context record. The caller owns the returned method.
EVP_PKEY_METHOD* new_pkey_method() {
  EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(NID_id_GostR3410_2001, 0);
  if (m == nullptr) return nullptr;
  EVP_PKEY_meth_set_init(m, init);
  EVP_PKEY_meth_set_copy(m, copy);
  EVP_PKEY_meth_set_cleanup(m, cleanup);
  EVP_PKEY_meth_set_ctrl(m, ctrl, nullptr);
  EVP_PKEY_meth_set_sign(m, nullptr, sign);
  EVP_PKEY_meth_set_verify(m, nullptr, verify);
  EVP_PKEY_meth_set_encrypt(m, nullptr, encrypt);
  EVP_PKEY_meth_set_decrypt(m, nullptr, decrypt);
  return m;
}

}  // namespace gost::detail
