// The engine's GOST R 34.10-2001 key methods (811): signing and verification through OpenSSL's
// EVP interfaces, key transport, and certificates whose keys go through the ASN.1 method.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "gost/fixtures.hpp"

using namespace gost_test;

namespace {

using pkey_ptr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using ctx_ptr = ossl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using x509_ptr = ossl_ptr<X509, X509_free>;

// A GOST key pair as an OpenSSL key; with `public_only` the key holds the public point alone.
struct key_pair {
  // both holds the private and the public key. public_only is built from the public point alone,
  // so tests can check that operations needing the private key fail on it.
  pkey_ptr both, public_only;
};

// EVP_PKEY_assign takes over the EC_KEY only on success, so on failure it is freed here; in both
// failure cases the caller gets an empty pointer.
pkey_ptr wrap(EC_KEY* key) {
  pkey_ptr pkey(EVP_PKEY_new());
  if (!pkey || !EVP_PKEY_assign(pkey.get(), NID_id_GostR3410_2001, key)) {
    EC_KEY_free(key);
    return nullptr;
  }
  return pkey;
}

key_pair new_key_pair() {
  engine();  // the ASN.1 method of 811 comes from the engine
  EC_KEY* key = EC_KEY_new();
  // The group is freed right after it is set because EC_KEY_set_group keeps its own copy.
  EC_GROUP* group = kst_gost2001_new_group();
  EC_KEY_set_group(key, group);
  EC_GROUP_free(group);
  if (!kst_gost2001_generate_key(key)) return {};
  // This key gets the generated key's group and point but never its private scalar.
  EC_KEY* pub = EC_KEY_new();
  EC_KEY_set_group(pub, EC_KEY_get0_group(key));
  EC_KEY_set_public_key(pub, EC_KEY_get0_public_key(key));
  return {wrap(key), wrap(pub)};
}

// The EC_KEY stays owned by the EVP_PKEY, so the pointer is valid only while that key lives.
const EC_KEY* ec_of(const EVP_PKEY* pkey) {
  return static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
}

// The first sign call, with a null buffer, only reports the maximum length. The second writes the
// signature and may lower len, hence the resize. Any failure gives an empty vector, which the
// tests read as a refusal.
bytes pkey_sign(EVP_PKEY* pkey, const bytes& digest) {
  ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, engine()));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return {};
  bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

// Returns -1 when the context cannot be set up, otherwise OpenSSL's result: 1 for a valid
// signature, 0 or negative otherwise. The tests therefore compare against 1.
int pkey_verify(EVP_PKEY* pkey, const bytes& sig, const bytes& digest) {
  ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, engine()));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
}

// Uses the same two-call pattern as pkey_sign. The check inside requires the engine to announce
// the exact output length, not only an upper bound.
bytes transport_encrypt(EVP_PKEY* pkey, const bytes& key) {
  ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, engine()));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, key.data(), key.size()) != 1)
    return {};
  bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, key.data(), key.size()) != 1) return {};
  EXPECT_EQ(len, out.size()) << "the announced length is the length written";
  out.resize(len);
  return out;
}

// The recovered key, or nothing when decryption fails.
bytes transport_decrypt(EVP_PKEY* pkey, const bytes& in) {
  // Uses the same size query first; a failing step at any point gives an empty vector.
  ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, engine()));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
    return {};
  bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace

TEST(GostPkey, SignsAndVerifiesDigestsInTheEngineFormat) {
  key_pair keys = new_key_pair();
  ASSERT_TRUE(keys.both && keys.public_only);
  const bytes digest = random_bytes(32, 1);
  const bytes sig = pkey_sign(keys.both.get(), digest);
  // Sixty-four bytes: two 32-byte halves.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(pkey_verify(keys.public_only.get(), sig, digest), 1);

  // s then r, big-endian: the primitive accepts the halves taken that way.
  ECDSA_SIG* halves = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes r first, so r comes from the second half and s from the first.
  ECDSA_SIG_set0(halves, BN_bin2bn(sig.data() + 32, 32, nullptr),
                 BN_bin2bn(sig.data(), 32, nullptr));
  EXPECT_EQ(kst_gost2001_verify(digest.data(), 32, halves,
                                const_cast<EC_KEY*>(ec_of(keys.public_only.get()))),
            1);
  ECDSA_SIG_free(halves);

  bytes damaged = sig;
  // A single flipped bit must fail verification, and so must a signature one byte short.
  damaged[5] ^= 0x04;
  EXPECT_NE(pkey_verify(keys.public_only.get(), damaged, digest), 1);
  EXPECT_NE(pkey_verify(keys.public_only.get(), bytes(sig.begin(), sig.begin() + 63), digest), 1);
  EXPECT_TRUE(pkey_sign(keys.both.get(), random_bytes(20, 2)).empty()) << "digests are 32 bytes";
  // A key without its private scalar cannot sign.
  EXPECT_TRUE(pkey_sign(keys.public_only.get(), digest).empty());
}

TEST(GostPkey, DigestSignUsesTheGostDigest) {
  key_pair keys = new_key_pair();
  ASSERT_TRUE(keys.both);
  const bytes message = random_bytes(1000, 3);
  const EVP_MD* md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // len starts as the size of the 64-byte buffer and is updated to the length written.
  std::size_t len = 64;
  bytes sig(len);
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, md, engine(), keys.both.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()), 1);
  // The same context is set up again for verification, now with the public-only key.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, md, engine(), keys.public_only.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), len, message.data(), message.size()), 1);
  // A digest other than GOST R 34.11-94 is refused.
  EXPECT_NE(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, keys.both.get()), 1);
  EVP_MD_CTX_free(ctx);

  // The signature is over libgcrypt's GOST R 34.11-94 digest of the message.
  gcrypt_ready();
  bytes digest(32);
  // Checking the DigestSign signature against libgcrypt's digest of the message shows that
  // DigestSign hashed with GOST R 34.11-94 and signed that 32-byte digest.
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, digest.data(), message.data(), message.size());
  EXPECT_EQ(pkey_verify(keys.public_only.get(), sig, digest), 1);
}

TEST(GostPkey, KeyTransportRoundTripAndWrongKeyDetected) {
  key_pair recipient = new_key_pair(), stranger = new_key_pair();
  ASSERT_TRUE(recipient.both && stranger.both);
  const bytes key = random_bytes(32, 4);
  const bytes sealed = transport_encrypt(recipient.public_only.get(), key);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(hex(transport_decrypt(recipient.both.get(), sealed)), hex(key));

  // A new ephemeral key and UKM every time.
  const bytes again = transport_encrypt(recipient.public_only.get(), key);
  // Two encryptions of the same key must differ, and each must still decrypt.
  EXPECT_NE(hex(again), hex(sealed));
  EXPECT_EQ(hex(transport_decrypt(recipient.both.get(), again)), hex(key));

  EXPECT_TRUE(transport_decrypt(stranger.both.get(), sealed).empty()) << "wrong private key";
  EXPECT_TRUE(transport_decrypt(recipient.public_only.get(), sealed).empty()) << "no private key";
  // Any changed byte (encrypted key, MAC, parameters, ephemeral key, UKM) is caught.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    bytes damaged = sealed;
    damaged[i] ^= 0x01;
    // Each byte of the sealed data is flipped in turn, and every variant must fail to decrypt.
    EXPECT_TRUE(transport_decrypt(recipient.both.get(), damaged).empty()) << "byte " << i;
  }
  bytes longer = sealed;
  longer.push_back(0);
  // One extra byte and one missing byte are refused as well.
  EXPECT_TRUE(transport_decrypt(recipient.both.get(), longer).empty());
  EXPECT_TRUE(
      transport_decrypt(recipient.both.get(), bytes(sealed.begin(), sealed.end() - 1)).empty());
  // Only 32-byte keys are transported; a 31-byte key gives no output.
  EXPECT_TRUE(transport_encrypt(recipient.public_only.get(), random_bytes(31, 5)).empty());
}

TEST(GostPkey, CertificateSignsVerifiesAndReadsBack) {
  key_pair keys = new_key_pair();
  ASSERT_TRUE(keys.both);
  x509_ptr cert(X509_new());
  ASSERT_TRUE(cert);
  // Version value 2 stands for an X.509 v3 certificate.
  ASSERT_EQ(X509_set_version(cert.get(), 2), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("gost test"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed by the same key pair.
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The certificate is valid from now for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  ASSERT_EQ(X509_set_pubkey(cert.get(), keys.public_only.get()), 1);
  EVP_MD_CTX* md_ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(md_ctx, nullptr, ENGINE_get_digest(engine(), NID_id_GostR3411_94),
                               engine(), keys.both.get()),
            1);
  // X509_sign_ctx returns the signature length on success, so only a positive value is required.
  ASSERT_GT(X509_sign_ctx(cert.get(), md_ctx), 0);
  EVP_MD_CTX_free(md_ctx);
  // The recorded algorithm follows from the GOST digest and the 2001 key type.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_id_GostR3411_94_with_GostR3410_2001);
  EXPECT_EQ(X509_verify(cert.get(), keys.public_only.get()), 1);

  // PEM round trip: the key comes back through the ASN.1 method with its parameter record.
  BIO* mem = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_X509(mem, cert.get()), 1);
  // The same memory BIO is read after the write, so the parser sees exactly the PEM just produced.
  x509_ptr back(PEM_read_bio_X509(mem, nullptr, nullptr, nullptr));
  BIO_free(mem);
  ASSERT_TRUE(back);
  EVP_PKEY* pub = X509_get0_pubkey(back.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), NID_id_GostR3410_2001);
  // The parameter record hangs on the EC_KEY as ex_data; finding it, with both parameter sets and
  // the curve restored, shows the key was decoded by the engine's ASN.1 method.
  const auto* rec = static_cast<const kst_gost2001_params*>(
      EC_KEY_get_ex_data(ec_of(pub), kst_gost2001_params_index()));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->hash_paramset, kst_gost_paramset_nid());
  EXPECT_EQ(rec->cipher_paramset, kst_gost_paramset_nid());
  EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec_of(pub))), kst_gost_curve_nid());
  EXPECT_EQ(EVP_PKEY_eq(pub, keys.public_only.get()), 1);
  // A freshly generated, unrelated key must not compare equal.
  EXPECT_NE(EVP_PKEY_eq(pub, new_key_pair().public_only.get()), 1);
  EXPECT_EQ(X509_verify(back.get(), pub), 1);
  EXPECT_EQ(X509_check_private_key(back.get(), keys.both.get()), 1);

  BIO* text = BIO_new(BIO_s_mem());
  ASSERT_EQ(X509_print(text, back.get()), 1);
  char* p = nullptr;
  // BIO_get_mem_data returns the length and points p at the BIO's buffer, which has no terminating
  // NUL. The string is built from both before the BIO is freed.
  const long printed_len = BIO_get_mem_data(text, &p);
  const std::string printed(p, static_cast<std::size_t>(printed_len));
  BIO_free(text);
  EXPECT_NE(printed.find("Parameter set: Kestrel GOST R 34.10-2001 curve"), std::string::npos)
      << printed;

  // A changed signature no longer verifies.
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, back.get());
  // The parsed certificate's signature bytes are changed in place through a const_cast, and
  // verification must then reject it.
  const_cast<unsigned char*>(ASN1_STRING_get0_data(signature))[3] ^= 0x01;
  EXPECT_NE(X509_verify(back.get(), pub), 1);
}
