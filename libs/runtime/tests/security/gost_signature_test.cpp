// GOST R 34.10-2001 keys: the curve, key generation, signing and checking, the signed-file
// block, the OpenSSL key, and both directions against the OpenSSL GOST engine.
#include "gost/oracles.h"
#include "runtime/security/gost_signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/gost/engine.h"

using namespace gost_test;
using runtime::security::gost_signature_t;

namespace {

using words = std::array<unsigned, 8>;

// Word i holds bytes 4i..4i+3 least significant first: the digest's word form, and the form
// of a coordinate that the engine encodes little-endian.
words from_le(const unsigned char* p) {
  words w{};
  for (int i = 0; i < 8; ++i)
    w[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<unsigned>(p[4 * i + 3]) << 24;
  return w;
}

// Inverse of from_le: word i yields bytes 4i..4i+3 lowest first, so word 0x04030201 gives 01 02 03
// 04, and to_le(from_le(p)) returns the 32 bytes at p.
bytes to_le(const unsigned* w) {
  bytes out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out.push_back(static_cast<unsigned char>(w[i] >> (8 * j)));
  return out;
}

// Takes the 32-byte digest from gcrypt_gost94 and reads it as eight little-endian words, the form
// that sign and check take.
words digest_words(const bytes& data) { return from_le(gcrypt_gost94(data).data()); }

words words_of(const BIGNUM* n) {
  unsigned char le[32];
  // BN_bn2lebinpad writes exactly 32 bytes least significant first, zero-padded at the top, so the
  // number comes out in the same word order as the curve arrays.
  BN_bn2lebinpad(n, le, sizeof le);
  return from_le(le);
}

// Copies eight words into a std::array so that raw arrays such as gost_2001_qcurve can be compared
// with == and printed by gtest.
words as_words(const unsigned* a) {
  words w;
  std::copy(a, a + 8, w.begin());
  return w;
}

// A signature block as the signing side appends it: "TSOG", s and r (big-endian), the digest
// bytes reversed, the version, "GOST".
bytes block_for(const bytes& data, const bytes& s_then_r) {
  // The block is 108 bytes: 4 for the head marker, 64 for s and r, 32 for the digest, 4 for the
  // version and 4 for the end marker, the offsets SignedFileBlock reads back.
  const bytes d = gcrypt_gost94(data);
  bytes out = data;
  out.insert(out.end(), {'T', 'S', 'O', 'G'});
  out.insert(out.end(), s_then_r.begin(), s_then_r.end());
  // Index 31 down to 0 writes the digest bytes in reverse order, matching the digest field that
  // SignedFileBlock compares at block offset 68.
  for (int i = 31; i >= 0; --i) out.push_back(d[i]);
  out.insert(out.end(), {1, 1, 1, 1, 'G', 'O', 'S', 'T'});
  return out;
}

// SubjectPublicKeyInfo of a GOST R 34.10-2001 key with the published parameter sets, as the
// OpenSSL GOST engine reads it: x and y little-endian after the fixed head.
bytes engine_public_key_der(const gost_signature_t& key) {
  // The head is constant; only the 64 bytes appended below, x then y, depend on the key.
  bytes der = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30,
               0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01, 0x06, 0x07, 0x2a,
               0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
  // Each coordinate is eight words, least significant word first, so to_le gives its 32
  // little-endian bytes directly.
  for (const unsigned* coordinate : {key.upubX, key.upubY}) {
    const bytes le = to_le(coordinate);
    der.insert(der.end(), le.begin(), le.end());
  }
  return der;
}

// A new key pair and its public half alone.
struct keys_t {
  gost_signature_t pair;
  std::unique_ptr<gost_signature_t> pub;
  keys_t() {
    pair.create_key();
    // Built after create_key so that it takes the new coordinates and uuid; the tests use it to
    // show that the public half alone can check.
    pub = std::make_unique<gost_signature_t>(pair.upubX, pair.upubY, pair.uuid);
  }
};

}  // namespace

TEST(GostSignature, CurveArraysAreTheSystemCurve) {
  using namespace runtime::security::gost;
  EC_GROUP* group = kst_gost2001_new_group();
  ASSERT_NE(group, nullptr);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  // A null BN_CTX lets OpenSSL use a temporary context of its own.
  ASSERT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr), 1);
  EXPECT_EQ(words_of(p), as_words(gost_2001_pcurve));
  EXPECT_EQ(words_of(b), as_words(gost_2001_bcurve));
  // The order is read straight from the group, without an output BIGNUM.
  EXPECT_EQ(words_of(EC_GROUP_get0_order(group)), as_words(gost_2001_qcurve));
  EXPECT_EQ(words_of(x), as_words(gost_2001_xcurve));
  EXPECT_EQ(words_of(y), as_words(gost_2001_ycurve));
  for (BIGNUM* n : {p, a, b, x, y}) BN_free(n);
  EC_GROUP_free(group);
}

TEST(GostSignature, NewKeySignsAndChecks) {
  keys_t keys;
  // The pair and the key built from its public half report different kinds, yet == below finds
  // them equal, so equality does not depend on kind.
  EXPECT_EQ(keys.pair.kind(), 3);
  EXPECT_EQ(keys.pub->kind(), 2);
  ASSERT_EQ(keys.pair.uuid.size(), 36u);
  // In the 36-character 8-4-4-4-12 text form, index 14 is the first digit of the third group,
  // which holds the UUID version.
  EXPECT_EQ(keys.pair.uuid[14], '1') << keys.pair.uuid;  // time-based
  EXPECT_TRUE(keys.pair == *keys.pub);

  const words digest = digest_words(random_bytes(100, 1));
  unsigned r[8], s[8];
  // sign reports success with 1, while check returns 0 for a valid signature and 1 for a rejected
  // one.
  EXPECT_EQ(keys.pair.sign(digest.data(), r, s), 1u);
  EXPECT_EQ(keys.pair.check(digest.data(), r, s), 0);
  EXPECT_EQ(keys.pub->check(digest.data(), r, s), 0);
  words other = digest;
  other[3] ^= 0x00010000;  // one bit of the digest
  EXPECT_EQ(keys.pub->check(other.data(), r, s), 1);
  // Swapping r and s must fail, so check does not treat the two halves alike.
  EXPECT_EQ(keys.pub->check(digest.data(), s, r), 1);

  // A second key has its own point, so it rejects the pair's signature, and it gets its own uuid.
  gost_signature_t stranger;
  stranger.create_key();
  EXPECT_FALSE(stranger == keys.pair);
  EXPECT_NE(stranger.uuid, keys.pair.uuid);
  EXPECT_EQ(stranger.check(digest.data(), r, s), 1);
  EXPECT_EQ(gost_signature_t().check(digest.data(), r, s), 1) << "an empty key accepts nothing";
}

TEST(GostSignature, OutOfRangeHalvesAreRejected) {
  keys_t keys;
  const words digest = digest_words(random_bytes(10, 2));
  unsigned r[8], s[8];
  keys.pair.sign(digest.data(), r, s);
  // Valid halves lie in 1..q-1; zero and 2^256 - 1 sit at the two ends outside that range.
  const words zero{}, ones{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  const words q = as_words(runtime::security::gost::gost_2001_qcurve);
  // r + q and s + q are the same residues, one step out of range (q < 2^256 - q here).
  auto plus_q = [&](const unsigned* v) {
    words out{};
    unsigned long long carry = 0;
    for (int i = 0; i < 8; ++i) {
      // carry holds the 64-bit sum of two words plus the previous carry. The low 32 bits become
      // the result word and the rest carry into the next. Because r and s are below q and q <
      // 2^256 - q, nothing carries out of word 7.
      carry += static_cast<unsigned long long>(v[i]) + q[i];
      out[i] = static_cast<unsigned>(carry);
      carry >>= 32;
    }
    return out;
  };
  const words rq = plus_q(r), sq = plus_q(s);
  const struct {
    const char* what;
    const unsigned *r, *s;
  } cases[] = {{"r = 0", zero.data(), s},    {"s = 0", r, zero.data()},       {"r = q", q.data(), s},
               {"s = q", r, q.data()},       {"r = 2^256 - 1", ones.data(), s}, {"s = 2^256 - 1", r, ones.data()},
               {"r + q", rq.data(), s},      {"s + q", r, sq.data()}};
  // Each case changes one half and leaves the other valid, so a rejection comes from that half
  // alone.
  for (const auto& c : cases) EXPECT_EQ(keys.pub->check(digest.data(), c.r, c.s), 1) << c.what;
  // The unchanged pair still checks, so the rejections above come from the altered halves, not
  // from the key or the digest.
  EXPECT_EQ(keys.pub->check(digest.data(), r, s), 0);
}

TEST(GostSignature, SignedFileBlock) {
  scratch_dir dir;
  keys_t keys;
  const bytes data = random_bytes(5000, 3);
  const std::string path = dir.write("list", data);
  // sign_file rewrites the file, keeping the 5000 data bytes and appending the 108-byte block
  // after them.
  EXPECT_EQ(keys.pair.sign_file(path), 1u);
  const bytes signed_data = dir.read("list");
  ASSERT_EQ(signed_data.size(), data.size() + 108);
  EXPECT_EQ(bytes(signed_data.begin(), signed_data.begin() + 5000), data);
  // Offsets within the block: head marker at 0, s at 4, r at 36, reversed digest at 68, version at
  // 100, end marker at 104.
  const unsigned char* block = signed_data.data() + 5000;
  EXPECT_EQ(std::string(block, block + 4), "TSOG");
  EXPECT_EQ(std::string(block + 104, block + 108), "GOST");
  EXPECT_EQ(hex(block + 100, 4), "01010101");
  // The digest field is the digest's bytes reversed.
  const bytes d = gcrypt_gost94(data);
  EXPECT_EQ(hex(block + 68, 32), hex(bytes(d.rbegin(), d.rend())));
  // After signing, udigest holds the digest in word form; check_file on the public key fills
  // udigest, usignR and usignS from the block.
  EXPECT_EQ(as_words(keys.pair.udigest), from_le(d.data()));

  EXPECT_EQ(keys.pub->check_file(path), 0);
  EXPECT_EQ(as_words(keys.pub->udigest), from_le(d.data()));
  EXPECT_EQ(as_words(keys.pub->usignR), as_words(keys.pair.usignR));
  EXPECT_EQ(as_words(keys.pub->usignS), as_words(keys.pair.usignS));

  // check_file on a buffer returns 0 for a good file, 1 for a block with bad framing, 2 for a
  // digest that does not match the data, and 3 for a signature that does not verify.
  auto check = [&](bytes b) { return keys.pub->check_file(b.data(), b.size()); };
  auto changed = [&](std::size_t at, unsigned char bit) {
    bytes b = signed_data;
    b[at] ^= bit;
    return b;
  };
  const std::size_t head = 5000, r_at = head + 36, digest_at = head + 68;
  EXPECT_EQ(check(signed_data), 0);
  // 107 bytes are one short of a block, so the framing check fails.
  EXPECT_EQ(check(bytes(signed_data.end() - 107, signed_data.end())), 1) << "107 bytes";
  // A block alone has a valid frame, but its digest is of the 5000 data bytes, not of the zero
  // bytes that now precede it.
  EXPECT_EQ(check(bytes(signed_data.end() - 108, signed_data.end())), 2) << "a block alone";
  EXPECT_EQ(check(changed(17, 0x01)), 2) << "data changed";
  EXPECT_EQ(check(changed(head, 0x01)), 1) << "head marker damaged";
  EXPECT_EQ(check(changed(head + 101, 0x01)), 1) << "version damaged";
  EXPECT_EQ(check(changed(head + 107, 0x01)), 1) << "end marker damaged";
  // Flipping bit 0x40 of byte 9 of r keeps the frame and digest intact, so only signature
  // verification can catch it.
  EXPECT_EQ(check(changed(r_at + 9, 0x40)), 3) << "r changed";
  EXPECT_EQ(check(changed(head + 4, 0x40)), 3) << "s changed";
  bytes both = changed(digest_at + 31, 0x01);
  both[head + 2] ^= 0x01;
  // With both fields damaged the result is 2, not 1, so the digest comparison comes before the
  // head marker test.
  EXPECT_EQ(check(both), 2) << "digest and head marker damaged";

  // An empty file is signed too.
  const std::string empty = dir.write("empty", {});
  // The block follows zero data bytes, and check_file compares it against the digest of empty
  // input.
  keys.pair.sign_file(empty);
  EXPECT_EQ(keys.pub->check_file(empty), 0);

  // The signed file replaces the old one under its name with its permission bits: another
  // hard link keeps the unsigned content.
  const std::string linked = dir.write("linked", data);
  ASSERT_EQ(::chmod(linked.c_str(), 0640), 0);
  // A second hard link to the same inode shows whether sign_file writes through the inode or puts
  // a new file under the name.
  ASSERT_EQ(::link(linked.c_str(), dir.file("twin").c_str()), 0);
  keys.pair.sign_file(linked);
  EXPECT_EQ(keys.pub->check_file(linked), 0);
  EXPECT_EQ(dir.read("twin"), data);
  struct stat st {};
  ASSERT_EQ(::stat(linked.c_str(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(GostSignature, TheOpenSslGostEngineVerifiesOurSignedFiles) {
  scratch_dir dir;
  keys_t keys;
  const std::string pub = dir.write("pub.der", engine_public_key_der(keys.pair));
  // Two rounds sign 300 and 600 bytes with different seeds, each checked by the engine against the
  // same public key.
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    const bytes data = random_bytes(300 * seed, seed);
    keys.pair.sign_file(dir.write("signed", data));
    const bytes signed_data = dir.read("signed");
    // The block's s and r are the engine's signature form.
    dir.write("sig", bytes(signed_data.end() - 104, signed_data.end() - 40));
    const std::vector<std::string> verify = {"dgst", "-engine", "gost", "-md_gost94", "-keyform", "DER", "-verify",
                                             pub,    "-signature", dir.file("sig"), dir.write("data", data)};
    auto r = run_openssl(verify, dir);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;
    bytes other = data;
    other[0] ^= 0x01;
    // dir.write rewrites the same data path that the argument list names, so the second run checks
    // the altered bytes against the old signature and must fail.
    dir.write("data", other);
    r = run_openssl(verify, dir);
    EXPECT_NE(r.status, 0) << r.output;
  }
}

TEST(GostSignature, OurCheckAcceptsSignaturesOfTheOpenSslGostEngine) {
  scratch_dir dir;
  const std::string priv = dir.file("key.pem");
  auto r = run_openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt", "paramset:A", "-out", priv},
                       dir);
  ASSERT_EQ(r.status, 0) << r.output;
  r = run_openssl({"pkey", "-engine", "gost", "-in", priv, "-pubout", "-outform", "DER", "-out", dir.file("pub.der")},
                  dir);
  ASSERT_EQ(r.status, 0) << r.output;
  const bytes spki = dir.read("pub.der");
  ASSERT_GE(spki.size(), 64u);
  // The engine's DER public key ends with x then y, 32 little-endian bytes each, the same tail
  // that engine_public_key_der builds.
  const words x = from_le(spki.data() + spki.size() - 64), y = from_le(spki.data() + spki.size() - 32);
  gost_signature_t key(x.data(), y.data(), "");
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const bytes data = random_bytes(1000 + seed, 10 + seed);
    r = run_openssl({"dgst", "-engine", "gost", "-md_gost94", "-sign", priv, "-out", dir.file("sig"),
                     dir.write("data", data)},
                    dir);
    ASSERT_EQ(r.status, 0) << r.output;
    const bytes sig = dir.read("sig");
    ASSERT_EQ(sig.size(), 64u);
    // The engine writes s then r, big-endian, which is the block's layout, so its 64 bytes go into
    // the block unchanged.
    const bytes signed_data = block_for(data, sig);
    EXPECT_EQ(key.check_file(signed_data.data(), signed_data.size()), 0) << "seed " << seed;
    // The repository's way: digest and halves as word arrays.
    const words digest = digest_words(data);
    // check_file has filled usignR and usignS from the block; only udigest is set here, from the
    // digest computed by digest_words.
    std::copy(digest.begin(), digest.end(), key.udigest);
    EXPECT_EQ(key.check(key.udigest, key.usignR, key.usignS), 0);
    // Flipping the top bit of the last word changes the digest, so the same halves must no longer
    // verify.
    key.udigest[7] ^= 0x80000000;
    EXPECT_EQ(key.check(key.udigest, key.usignR, key.usignS), 1);
  }
}

TEST(GostSignature, OpenSslKeySignsThroughTheEngine) {
  keys_t keys;
  // The holder owns the EVP_PKEY and frees it when it goes out of scope.
  const gost_signature_t::evp_pkey_holder_t pkey = keys.pair.make_evp_pkey();
  ASSERT_TRUE(pkey);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), NID_id_GostR3410_2001);
  const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey.get()));
  // The parameter sets are attached to the EC_KEY as ex_data under kst_gost2001_params_index; both
  // the hash and cipher sets must equal kst_gost_paramset_nid.
  const auto* params = static_cast<const kst_gost2001_params*>(EC_KEY_get_ex_data(ec, kst_gost2001_params_index()));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->hash_paramset, kst_gost_paramset_nid());
  EXPECT_EQ(params->cipher_paramset, kst_gost_paramset_nid());

  const words digest = digest_words(random_bytes(64, 4));
  // The engine takes the digest as 32 little-endian bytes, the byte form of the word digest that
  // check takes.
  const bytes digest_bytes = to_le(digest.data());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), runtime::gost::engine_t::instance().engine());
  ASSERT_NE(ctx, nullptr);
  bytes sig(64);
  std::size_t len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest_bytes.data(), digest_bytes.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(len, 64u);
  // s then r, big-endian.
  words s{}, r{};
  // Bytes 4i..4i+3 of each half are shifted into word 7-i, most significant first, so a half
  // starting 01 02 03 04 gives s[7] = 0x01020304.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) {
      s[7 - i] = s[7 - i] << 8 | sig[4 * i + j];
      r[7 - i] = r[7 - i] << 8 | sig[32 + 4 * i + j];
    }
  EXPECT_EQ(keys.pub->check(digest.data(), r.data(), s.data()), 0);

  try {
    // A default-built key has no key material, so make_evp_pkey throws; rfind with position 0
    // tests that the message begins with the given text.
    gost_signature_t().make_evp_pkey();
    ADD_FAILURE() << "an empty key has no OpenSSL key";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to copy EC key internals because of ", 0), 0u) << e.what();
  }
}
