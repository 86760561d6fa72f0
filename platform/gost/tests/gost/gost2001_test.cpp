// GOST R 34.10-2001: the curve, key generation, signing and verification, checked in both
// directions against the OpenSSL GOST engine (keys of paramset A, the same curve).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>

#include "gost/fixtures.hpp"

using namespace gost_test;

namespace {

using key_ptr = ossl_ptr<EC_KEY, EC_KEY_free>;
using sig_ptr = ossl_ptr<ECDSA_SIG, ECDSA_SIG_free>;
using group_ptr = ossl_ptr<EC_GROUP, EC_GROUP_free>;
using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

// Returns a key set to the library's group but holding no key pair, or null if any step fails.
// EC_KEY_set_group copies the group, so the holder can free its own.
key_ptr key_on_curve() {
  key_ptr key(EC_KEY_new());
  group_ptr group(kst_gost2001_new_group());
  if (!key || !group || !EC_KEY_set_group(key.get(), group.get())) return nullptr;
  return key;
}

// The conditional expression needs std::move, since key is an lvalue; a failed generation gives
// null.
key_ptr new_key() {
  key_ptr key = key_on_curve();
  return key && kst_gost2001_generate_key(key.get()) ? std::move(key) : nullptr;
}

// A public key from x and y, each 32 bytes little-endian (the engine's encoding).
key_ptr public_key(const unsigned char* xy) {
  key_ptr key = key_on_curve();
  // BN_lebin2bn reads each half as little-endian: x comes from bytes 0 to 31 and y from bytes 32
  // to 63. The affine setter rejects a point that is not on the curve, giving null.
  bn_ptr x(BN_lebin2bn(xy, 32, nullptr)), y(BN_lebin2bn(xy + 32, 32, nullptr));
  if (!key || !EC_KEY_set_public_key_affine_coordinates(key.get(), x.get(), y.get()))
    return nullptr;
  return key;
}

// The inverse of public_key. Each coordinate is zero-padded to 32 bytes, so a short coordinate
// still fills its half.
bytes point_le(const EC_KEY* key) {
  bn_ptr x(BN_new()), y(BN_new());
  bytes out(64);
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x.get(),
                                  y.get(), nullptr);
  BN_bn2lebinpad(x.get(), out.data(), 32);
  BN_bn2lebinpad(y.get(), out.data() + 32, 32);
  return out;
}

// The engine's signature form: s then r, big-endian.
bytes pack(const ECDSA_SIG* sig) {
  // BN_bn2binpad pads on the left. For example, an r with only 31 significant bytes is written
  // with a zero at out[32].
  bytes out(64);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data() + 32, 32);
  return out;
}

sig_ptr make_sig(const BIGNUM* r, const BIGNUM* s) {
  sig_ptr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of the bignums it is given. The duplicates let callers keep
  // their own r and s, including the group order passed as r or s in the bad-signature cases.
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  return sig;
}

sig_ptr unpack(const bytes& b) {
  // The reverse of pack: s is read from the first half and r from the second, both big-endian.
  bn_ptr s(BN_bin2bn(b.data(), 32, nullptr)), r(BN_bin2bn(b.data() + 32, 32, nullptr));
  return make_sig(r.get(), s.get());
}

// SubjectPublicKeyInfo of a GOST R 34.10-2001 key with the published parameter sets
// (id-GostR3410-2001-CryptoPro-A-ParamSet, id-GostR3411-94-CryptoProParamSet), as the engine reads
// it.
bytes engine_public_key_der(const EC_KEY* key) {
  // This prefix is used as it stands; only the 64 point bytes appended after it depend on the key.
  bytes der = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30,
               0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01, 0x06, 0x07, 0x2a,
               0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
  const bytes xy = point_le(key);
  der.insert(der.end(), xy.begin(), xy.end());
  return der;
}

int verify(const bytes& digest, const ECDSA_SIG* sig, EC_KEY* key) {
  // A thin wrapper that passes the digest length as int. The tests read 1 as valid and 0 as
  // rejected.
  return kst_gost2001_verify(digest.data(), static_cast<int>(digest.size()), sig, key);
}

}  // namespace

TEST(Gost2001, CurveIsCryptoProA) {
  group_ptr group(kst_gost2001_new_group());
  ASSERT_TRUE(group);
  // The curve name must be the number the library registered, not a built-in one.
  EXPECT_EQ(EC_GROUP_get_curve_name(group.get()), kst_gost_curve_nid());
  bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()),
                                            x.get(), y.get(), nullptr),
            1);
  // BN_bn2hex writes two uppercase digits per byte with no leading zero bytes, so b comes out as
  // "A6" and the generator's x as "01". The string it allocates is freed with OPENSSL_free.
  auto hex_of = [](const BIGNUM* n) {
    char* s = BN_bn2hex(n);
    std::string out(s);
    OPENSSL_free(s);
    return out;
  };
  EXPECT_EQ(hex_of(p.get()), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97");
  EXPECT_EQ(hex_of(a.get()), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94");
  EXPECT_EQ(hex_of(b.get()), "A6");
  EXPECT_EQ(hex_of(EC_GROUP_get0_order(group.get())),
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893");
  EXPECT_EQ(hex_of(x.get()), "01");
  EXPECT_EQ(hex_of(y.get()), "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14");
}

TEST(Gost2001, ObjectNumbersComeFromRegistration) {
  const int paramset = kst_gost_paramset_nid(), curve = kst_gost_curve_nid();
  EXPECT_NE(paramset, NID_undef);
  EXPECT_NE(curve, NID_undef);
  EXPECT_NE(paramset, curve);
  // The dotted text resolves through the object table to the same numbers, so the objects are
  // registered under these identifiers.
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.64999.3.2.1"), paramset);
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.64999.3.2.2"), curve);
  EXPECT_STREQ(OBJ_nid2sn(paramset), "id-Kestrel-Gost-ParamSet");
  // Asking again gives the same numbers.
  EXPECT_EQ(kst_gost_paramset_nid(), paramset);
  EXPECT_EQ(kst_gost_curve_nid(), curve);
}

TEST(Gost2001, ParameterRecordIsMadeAndCopiedWithTheKey) {
  // A non-negative index means the ex-data slot for the parameter record exists.
  const int idx = kst_gost2001_params_index();
  ASSERT_GE(idx, 0);
  key_ptr key(EC_KEY_new());
  // A freshly created key already carries a record, so one is made for each new key. Both of its
  // parameter sets start as the library's paramset number.
  auto* rec = static_cast<kst_gost2001_params*>(EC_KEY_get_ex_data(key.get(), idx));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->hash_paramset, kst_gost_paramset_nid());
  EXPECT_EQ(rec->cipher_paramset, kst_gost_paramset_nid());

  group_ptr group(kst_gost2001_new_group());
  ASSERT_EQ(EC_KEY_set_group(key.get(), group.get()), 1);
  // One field is changed before the duplicate is made, so the checks can tell a copied value from
  // a fresh default.
  rec->hash_paramset = NID_id_GostR3411_94_CryptoProParamSet;
  key_ptr copy(EC_KEY_dup(key.get()));
  ASSERT_TRUE(copy);
  auto* copied = static_cast<kst_gost2001_params*>(EC_KEY_get_ex_data(copy.get(), idx));
  ASSERT_NE(copied, nullptr);
  // The duplicate has its own record, not a pointer to the original's, yet it carries the changed
  // value.
  EXPECT_NE(copied, rec);
  EXPECT_EQ(copied->hash_paramset, NID_id_GostR3411_94_CryptoProParamSet);
  EXPECT_EQ(copied->cipher_paramset, kst_gost_paramset_nid());
}

TEST(Gost2001, GeneratedKeySignsAndVerifies) {
  key_ptr key = new_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(EC_KEY_check_key(key.get()), 1);  // public point = d G, on the curve
  // Ten digests from seeds 1 to 10, each signed and then verified with the same key.
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    const bytes digest = random_bytes(32, seed);
    sig_ptr sig(kst_gost2001_sign(digest.data(), 32, key.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(verify(digest, sig.get(), key.get()), 1);
  }
  // A digest that is zero modulo q is signed as e = 1.
  const bytes zero(32, 0);
  sig_ptr sig(kst_gost2001_sign(zero.data(), 32, key.get()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(verify(zero, sig.get(), key.get()), 1);
}

// Many keys and digests: every signature holds, and none for another digest or key.
TEST(Gost2001, SignaturesOfManyKeysVerify) {
  // previous keeps the key from the last pass, so from seed 2 on each signature is also checked
  // against a different key.
  key_ptr previous;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    key_ptr key = new_key();
    ASSERT_TRUE(key);
    const bytes digest = random_bytes(32, 1000 + seed);
    sig_ptr sig(kst_gost2001_sign(digest.data(), 32, key.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(verify(digest, sig.get(), key.get()), 1) << seed;
    bytes other = digest;
    // Flips one bit. For seed 9 that is 1 << 1 at index 9, so other[9] is changed by 0x02.
    other[seed % 32] ^= static_cast<unsigned char>(1u << (seed % 8));
    EXPECT_EQ(verify(other, sig.get(), key.get()), 0) << seed;
    if (previous) {
      EXPECT_EQ(verify(digest, sig.get(), previous.get()), 0) << seed;
    }
    previous = std::move(key);
  }
}

// A check takes the point's x modulo q: a point whose x lies between q and p holds for r = x - q.
// With Q = C - G, z1 = z2 = 1 (s = e = -r modulo q) makes the point C itself.
TEST(Gost2001, ACheckTakesXModuloQ) {
  group_ptr group(kst_gost2001_new_group());
  ASSERT_TRUE(group);
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  ossl_ptr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  using point_ptr = ossl_ptr<EC_POINT, EC_POINT_free>;
  point_ptr c(EC_POINT_new(group.get())), g(EC_POINT_dup(EC_GROUP_get0_generator(group.get()), group.get()));
  bn_ptr x(BN_dup(q));
  // The first x from q up that is a point's.
  while (!EC_POINT_set_compressed_coordinates(group.get(), c.get(), x.get(), 0, ctx.get())) {
    // Steps x up by one from q until it is the x-coordinate of a curve point, taking the root with
    // y-parity 0.
    ASSERT_TRUE(BN_add_word(x.get(), 1));
  }
  // g becomes -G, so the sum on the next lines is C - G, the public point Q.
  ASSERT_TRUE(EC_POINT_invert(group.get(), g.get(), ctx.get()));
  point_ptr public_point(EC_POINT_new(group.get()));
  ASSERT_TRUE(EC_POINT_add(group.get(), public_point.get(), c.get(), g.get(), ctx.get()));
  key_ptr key = key_on_curve();
  ASSERT_TRUE(key && EC_KEY_set_public_key(key.get(), public_point.get()));

  bn_ptr r(BN_new()), minus_r(BN_new());
  // r = x - q, and minus_r = q - r, which is -r modulo q.
  ASSERT_TRUE(BN_sub(r.get(), x.get(), q) && BN_sub(minus_r.get(), q, r.get()));
  bytes digest(32);
  // The digest carries q - r little-endian, so e = s = -r. That gives z1 = s/e = 1 and z2 = -r/e =
  // 1, and z1 G + z2 Q = G + C - G = C, whose x reduced modulo q is r.
  ASSERT_EQ(BN_bn2lebinpad(minus_r.get(), digest.data(), 32), 32);
  EXPECT_EQ(verify(digest, make_sig(r.get(), minus_r.get()).get(), key.get()), 1);
  bn_ptr next(BN_dup(r.get()));
  ASSERT_TRUE(BN_add_word(next.get(), 1));
  // r + 1 must fail, so the check matches x modulo q exactly and not just approximately.
  EXPECT_EQ(verify(digest, make_sig(next.get(), minus_r.get()).get(), key.get()), 0);
}

TEST(Gost2001, BadSignaturesAndWrongKeysAreRejected) {
  key_ptr key = new_key(), other = new_key();
  ASSERT_TRUE(key && other);
  const bytes digest = random_bytes(32, 1);
  sig_ptr good(kst_gost2001_sign(digest.data(), 32, key.get()));
  ASSERT_TRUE(good);
  const BIGNUM *r = ECDSA_SIG_get0_r(good.get()), *s = ECDSA_SIG_get0_s(good.get());
  group_ptr group(kst_gost2001_new_group());
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  bn_ptr zero(BN_new()), r1(BN_dup(r)), s1(BN_dup(s)), rq(BN_new()), sq(BN_new());
  BN_zero(zero.get());
  // r1 and s1 are the good values plus one, each used in a case that changes only one half.
  BN_add_word(r1.get(), 1);
  BN_add_word(s1.get(), 1);
  BN_add(rq.get(), r, q);  // r + q: the same residue, out of range
  BN_add(sq.get(), s, q);

  bytes other_digest = digest;
  other_digest[31] ^= 0x01;
  EXPECT_EQ(verify(other_digest, good.get(), key.get()), 0);
  EXPECT_EQ(verify(digest, good.get(), other.get()), 0);
  // Each case changes one thing about the good signature. The q, r + q and s + q cases keep a
  // value out of the range 1 to q - 1.
  const struct {
    const char* what;
    const BIGNUM *r, *s;
  } cases[] = {{"r + 1", r1.get(), s},   {"s + 1", r, s1.get()}, {"r = 0", zero.get(), s},
               {"s = 0", r, zero.get()}, {"r = q", q, s},        {"s = q", r, q},
               {"r + q", rq.get(), s},   {"s + q", r, sq.get()}, {"r, s swapped", s, r}};
  for (const auto& c : cases)
    EXPECT_EQ(verify(digest, make_sig(c.r, c.s).get(), key.get()), 0) << c.what;

  // Wrong lengths and missing key halves.
  EXPECT_EQ(kst_gost2001_verify(digest.data(), 31, good.get(), key.get()), 0);
  // Signing also refuses a digest of 31 bytes, returning null.
  EXPECT_EQ(kst_gost2001_sign(digest.data(), 31, key.get()), nullptr);
  // A key rebuilt from the point bytes alone still verifies the good signature, but it has no
  // private half and cannot sign.
  key_ptr public_only = public_key(point_le(key.get()).data());
  ASSERT_TRUE(public_only);
  EXPECT_EQ(verify(digest, good.get(), public_only.get()), 1);
  EXPECT_EQ(kst_gost2001_sign(digest.data(), 32, public_only.get()), nullptr);
  key_ptr no_point = key_on_curve();
  // A key with a group but no public point rejects every signature.
  EXPECT_EQ(verify(digest, good.get(), no_point.get()), 0);
  key_ptr no_group(EC_KEY_new());
  // Key generation needs a group, so a bare key gives 0.
  EXPECT_EQ(kst_gost2001_generate_key(no_group.get()), 0);
}

TEST(Gost2001, OurSignatureVerifiesInTheGostEngine) {
  scratch_dir dir;
  key_ptr key = new_key();
  ASSERT_TRUE(key);
  // The public key is written in the DER form built above, for the openssl program to read with
  // -pubin -keyform DER.
  const std::string pub = dir.write("pub.der", engine_public_key_der(key.get()));
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const bytes digest = random_bytes(32, seed);
    sig_ptr sig(kst_gost2001_sign(digest.data(), 32, key.get()));
    ASSERT_TRUE(sig);
    bytes packed = pack(sig.get());
    const std::string dgst = dir.write("digest", digest);
    // The arguments are reused for both runs; only the sig file is rewritten in between.
    const std::vector<std::string> args = {
        "pkeyutl", "-engine", "gost", "-verify", "-pubin",   "-keyform",     "DER",
        "-inkey",  pub,       "-in",  dgst,      "-sigfile", dir.file("sig")};
    dir.write("sig", packed);
    auto r = run_openssl(args, dir);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Signature Verified Successfully"), std::string::npos) << r.output;

    // Byte 40 lies in the second half of the packed signature, which pack fills with r.
    packed[40] ^= 0x10;  // damage r: the oracle must say no
    dir.write("sig", packed);
    r = run_openssl(args, dir);
    EXPECT_NE(r.status, 0) << r.output;
  }
}

TEST(Gost2001, GostEngineSignatureVerifiesHere) {
  scratch_dir dir;
  const std::string priv = dir.file("key.pem"), pub = dir.file("pub.der");
  // The key is made by the OpenSSL GOST engine on paramset A, the curve checked above.
  auto r = run_openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt",
                        "paramset:A", "-out", priv},
                       dir);
  ASSERT_EQ(r.status, 0) << r.output;
  r = run_openssl(
      {"pkey", "-engine", "gost", "-in", priv, "-pubout", "-outform", "DER", "-out", pub}, dir);
  ASSERT_EQ(r.status, 0) << r.output;
  const bytes spki = dir.read("pub.der");
  ASSERT_GE(spki.size(), 64u);
  key_ptr key = public_key(spki.data() + spki.size() - 64);  // the point ends the DER
  ASSERT_TRUE(key);

  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const bytes digest = random_bytes(32, seed);
    r = run_openssl({"pkeyutl", "-engine", "gost", "-sign", "-inkey", priv, "-in",
                     dir.write("digest", digest), "-out", dir.file("sig")},
                    dir);
    ASSERT_EQ(r.status, 0) << r.output;
    const bytes sig = dir.read("sig");
    // The engine writes 64 bytes, s then r big-endian, the layout unpack reads.
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(verify(digest, unpack(sig).get(), key.get()), 1) << "seed " << seed;
    bytes other = digest;
    // Flipping the top bit of the first byte gives a different digest, which must be rejected.
    other[0] ^= 0x80;
    EXPECT_EQ(verify(other, unpack(sig).get(), key.get()), 0);
  }
}
