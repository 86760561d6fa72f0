// The ENGINE, EVP_MD_meth, EVP_CIPHER_meth and EC_KEY interfaces are deprecated in OpenSSL 3.0
// but are what the GOST engine and keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "runtime/security/gost_signature.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "gost/gost.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/memreader.h"
#include "runtime/hash/digest.h"
#include "runtime/process/uuid.h"
#include "runtime/stats/monitoring.h"
#include "ssl/ossl_ptr.h"

namespace runtime::security {

namespace gost {

// Curve numbers as eight 32-bit words, word 0 least significant, which is the order to_be_bytes
// reads; init_curve_bignums turns them into g_curve.
const unsigned gost_2001_pcurve[8] = {0xFFFFFD97, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
const unsigned gost_2001_qcurve[8] = {0xB761B893, 0x45841B09, 0x995AD100, 0x6C611070,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
const unsigned gost_2001_bcurve[8] = {0xA6, 0, 0, 0, 0, 0, 0, 0};
const unsigned gost_2001_xcurve[8] = {1, 0, 0, 0, 0, 0, 0, 0};
const unsigned gost_2001_ycurve[8] = {0x9E9F1E14, 0x22ACC99C, 0xDF23E3B1, 0x35294F2D,
                                      0x453F2B76, 0x27DF505A, 0xE0989CDA, 0x8D91E471};

namespace stat {
namespace check {
// Call counters rise only while monitoring::stat::enabled() is true; each operation hands its time
// counter to a monitoring::stat scope.
runtime::atomic::value64u_t calls, time;
}
namespace sign {
runtime::atomic::value64u_t calls, time;
}
namespace key {
runtime::atomic::value64u_t calls, time;
}
}  // namespace stat

namespace {

using key_error = exceptions_namespace::gost_key_exception;

// The curve's numbers; written at load only.
struct curve_t {
  // Filled by init_curve_bignums and read by new_key_with_group and by store, which compares
  // public coordinates against p.
  BIGNUM* p = nullptr;
  BIGNUM* q = nullptr;
  BIGNUM* b = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
} g_curve;

using bn_ptr = ssl::ossl_ptr<BIGNUM, BN_free>;
using bn_ctx_ptr = ssl::ossl_ptr<BN_CTX, BN_CTX_free>;
using group_ptr = ssl::ossl_ptr<EC_GROUP, EC_GROUP_free>;
using point_ptr = ssl::ossl_ptr<EC_POINT, EC_POINT_free>;
using key_ptr = ssl::ossl_ptr<EC_KEY, EC_KEY_free>;
using sig_ptr = ssl::ossl_ptr<ECDSA_SIG, ECDSA_SIG_free>;

[[noreturn]] void fail(const char* what) { key_error::raise("%s because of %s", what, ssl::ssl_error().c_str()); }

// The 32 big-endian bytes of a word array: word 7 first, each word most significant byte first.
void to_be_bytes(const unsigned a[8], unsigned char out[32]) {
  // Example: a[7] = 0x01020304 gives out[0..3] = 01 02 03 04, and a[0] ends in out[28..31];
  // from_be_bytes undoes this.
  for (int i = 0; i < 8; ++i) {
    const unsigned w = a[7 - i];
    out[4 * i] = static_cast<unsigned char>(w >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(w >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(w >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(w);
  }
}

void from_be_bytes(const unsigned char in[32], unsigned a[8]) {
  for (int i = 0; i < 8; ++i) {
    const unsigned char* p = in + 4 * (7 - i);
    a[i] = static_cast<unsigned>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
}

// The digest bytes in the order of the digest function: word i gives bytes 4i..4i+3, least
// significant byte first.
void to_digest_bytes(const unsigned a[8], unsigned char out[32]) {
  // Example: a[0] = 0x11223344 gives out[0..3] = 44 33 22 11; sign and check hand digests to the
  // engine in this order.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(a[i] >> (8 * j));
}

bn_ptr to_bn(const unsigned a[8]) {
  bn_ptr bn(BN_new());
  if (!bn) fail("unable to create bignum instance");
  unsigned char be[32];
  to_be_bytes(a, be);
  const bool ok = BN_bin2bn(be, sizeof be, bn.get()) != nullptr;
  // The staging bytes are wiped whether or not the set succeeds, since ud passes through here.
  OPENSSL_cleanse(be, sizeof be);
  if (!ok) fail("unable to set bignum value");
  return bn;
}

void from_bn(const BIGNUM* bn, unsigned a[8]) {
  // Values wider than 32 bytes are refused. Shorter ones are zero-padded on the left by
  // BN_bn2binpad, so a 31-byte value leaves word 7's top byte 0.
  if (BN_num_bytes(bn) > 32) key_error::raise("too long bignum");
  unsigned char be[32];
  BN_bn2binpad(bn, be, sizeof be);
  from_be_bytes(be, a);
  OPENSSL_cleanse(be, sizeof be);
}

// The GOST R 34.11-94 digest of the data in word form.
void gost_digest(const void* data, std::size_t size, unsigned out[8]) {
  hash::gost_t digest;
  for (auto p = static_cast<const char*>(data); size > 0;) {
    // Pieces of at most 2^30 bytes, so 3 GiB is fed as three 1 GiB pieces.
    const std::uint32_t piece = size < (1u << 30) ? static_cast<std::uint32_t>(size) : (1u << 30);
    digest.feed(lstr_t(p, piece));
    p += piece;
    size -= piece;
  }
  digest.finalize();
  digest.copy_to(out);
}

bool is_zero(const unsigned a[8]) {
  unsigned any = 0;
  // All eight words are ORed with no early exit; store calls this on ud to choose between setting
  // a private scalar and removing one left in key_.
  for (int i = 0; i < 8; ++i) any |= a[i];
  return any == 0;
}

// A new EC key with the system's group.
EC_KEY* new_key_with_group() {
  key_ptr key(EC_KEY_new());
  if (!key) fail("unable to create EC key instance");
  bn_ctx_ptr ctx(BN_CTX_new());
  if (!ctx) fail("unable to create bignum context instance");
  bn_ptr a(BN_new());
  if (!a) fail("unable to create bignum instance");
  // a = p - 1 - 2, that is p - 3; the null test on p also catches a call before
  // init_curve_bignums.
  if (g_curve.p == nullptr || !BN_sub(a.get(), g_curve.p, BN_value_one()) || !BN_sub_word(a.get(), 2))
    fail("unable to set bignum value");
  group_ptr group(EC_GROUP_new_curve_GFp(g_curve.p, a.get(), g_curve.b, ctx.get()));
  if (!group) fail("unable to create EC group instance");
  EC_GROUP_set_curve_name(group.get(), kst_gost_curve_nid());
  point_ptr generator(EC_POINT_new(group.get()));
  if (!generator) fail("unable to create EC point instance");
  if (!EC_POINT_set_affine_coordinates(group.get(), generator.get(), g_curve.x, g_curve.y, ctx.get()))
    fail("unable to set point coordinates");
  if (!EC_GROUP_set_generator(group.get(), generator.get(), g_curve.q, nullptr)) fail("unable to set generator value");
  if (!EC_KEY_set_group(key.get(), group.get())) fail("unable to set group");
  // The caller owns the returned key; on each raise above, the holders free what was made.
  return key.release();
}

}  // namespace

void init_curve_bignums() {
  // Returns at once when p is already set, so repeated calls keep the first numbers.
  if (g_curve.p != nullptr) return;
  // Each entry refers to its g_curve field, so the loop writes the field itself.
  const struct {
    BIGNUM*& target;
    const unsigned* words;
    const char* name;
  } numbers[] = {{g_curve.p, gost_2001_pcurve, "pcurve"},
                 {g_curve.q, gost_2001_qcurve, "qcurve"},
                 {g_curve.x, gost_2001_xcurve, "xcurve"},
                 {g_curve.y, gost_2001_ycurve, "ycurve"},
                 {g_curve.b, gost_2001_bcurve, "bcurve"}};
  for (const auto& n : numbers) {
    unsigned char be[32];
    to_be_bytes(n.words, be);
    n.target = BN_bin2bn(be, sizeof be, nullptr);
    if (n.target == nullptr)
      key_error::raise("unable to create %s bignum instance because of %s", n.name, ssl::ssl_error().c_str());
  }
  // Freed when the library is unloaded.
  static const struct release_t {
    // Runs when the function-local static below is destroyed; it is built only on a pass that got
    // through every number, and nulls each field after freeing it.
    ~release_t() {
      for (BIGNUM** n : {&g_curve.p, &g_curve.q, &g_curve.b, &g_curve.x, &g_curve.y}) {
        BN_free(*n);
        *n = nullptr;
      }
    }
  } release;
}

}  // namespace gost

using namespace gost;

// With kind_ 0 and no EC key, nothing can sign or check until store, create_key or a load makes
// one.
gost_signature_t::gost_signature_t() noexcept : key_(nullptr), ud{}, upubX{}, upubY{}, udigest{}, usignR{}, usignS{}, kind_(0) {}

gost_signature_t::gost_signature_t(const unsigned x[8], const unsigned y[8], const std::string& id)
    : gost_signature_t() {
  std::memcpy(upubX, x, sizeof upubX);
  std::memcpy(upubY, y, sizeof upubY);
  kind_ = 2;
  try {
    // ud stays zero, so store sets only the public point; uuid is set only after store accepts it.
    store();
  } catch (...) {
    EC_KEY_free(key_);
    throw;
  }
  uuid = id;
}

// A null id gives an empty uuid.
gost_signature_t::gost_signature_t(const unsigned x[8], const unsigned y[8], const char* id)
    : gost_signature_t(x, y, std::string(id != nullptr ? id : "")) {}

gost_signature_t::~gost_signature_t() {
  OPENSSL_cleanse(ud, sizeof ud);
  EC_KEY_free(key_);
}

void gost_signature_t::clean() {
  // kind_ and the public words are left alone; callers set kind_ themselves.
  OPENSSL_cleanse(ud, sizeof ud);
  EC_KEY_free(key_);
  key_ = nullptr;
}

bool gost_signature_t::operator==(const gost_signature_t& other) const {
  if (this == &other) return true;
  // Only the public point is compared, not uuid or ud. CRYPTO_memcmp takes the same time whatever
  // the bytes, and ORing both results gives true only when both match.
  const int x = CRYPTO_memcmp(upubX, other.upubX, sizeof upubX);
  const int y = CRYPTO_memcmp(upubY, other.upubY, sizeof upubY);
  return (x | y) == 0;
}

void gost_signature_t::store() {
  // key_ is made once and kept; later calls only replace its point and scalar.
  if (key_ == nullptr) key_ = new_key_with_group();
  const EC_GROUP* group = EC_KEY_get0_group(key_);
  bn_ptr x = to_bn(upubX), y = to_bn(upubY);
  bn_ctx_ptr ctx(BN_CTX_new());
  point_ptr point(EC_POINT_new(group));
  // A valid public key: coordinates below p of a point on the curve (so not the point at
  // infinity). The curve's order is the prime q, its cofactor 1: every such point lies in the
  // generator's group, which on other curves a multiplication by the order must show.
  if (!ctx || !point || BN_cmp(x.get(), g_curve.p) >= 0 || BN_cmp(y.get(), g_curve.p) >= 0 ||
      !EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), ctx.get()) ||
      EC_POINT_is_on_curve(group, point.get(), ctx.get()) != 1 || !EC_KEY_set_public_key(key_, point.get()))
    fail("unable to set public key coordinates");
  // Skipped when the group's cofactor is one, as the comment above says holds for this curve.
  if (!BN_is_one(EC_GROUP_get0_cofactor(group)) && EC_KEY_check_key(key_) != 1)
    fail("unable to set public key coordinates");
  if (!is_zero(ud)) {
    bn_ptr d = to_bn(ud);
    const bool ok = EC_KEY_set_private_key(key_, d.get()) == 1;
    BN_clear(d.get());
    if (!ok) fail("unable to set private key");
  } else if (EC_KEY_get0_private_key(key_) != nullptr) {
    // A public key holds no private scalar: one left from an earlier key goes.
    EC_KEY_set_private_key(key_, nullptr);
  }
}

// Returns 1 on success, and every failure raises. A fresh uuid is taken, the engine generates the
// pair into key_, and both are copied back into upubX, upubY and ud.
unsigned gost_signature_t::create_key() {
  if (monitoring::stat::enabled()) ++stat::key::calls;
  monitoring::stat scope(&stat::key::time, false);
  uuid = runtime::get_uuid();
  kind_ = 3;
  if (key_ == nullptr) key_ = new_key_with_group();
  if (!kst_gost2001_generate_key(key_)) fail("unable to generate key");
  read_public_point();
  const BIGNUM* d = EC_KEY_get0_private_key(key_);
  if (d == nullptr) fail("unable to get private key");
  from_bn(d, ud);
  return 1;
}

void gost_signature_t::read_public_point() {
  bn_ptr x(BN_new()), y(BN_new());
  // A null context lets OpenSSL make its own for this call.
  if (!x || !y ||
      !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key_), EC_KEY_get0_public_key(key_), x.get(), y.get(), nullptr))
    fail("unable to get public key coordinates");
  from_bn(x.get(), upubX);
  from_bn(y.get(), upubY);
}

// Needs key_ to hold a private scalar. EC_KEY_check_key then also requires the public point to
// equal that scalar times the generator.
bool gost_signature_t::pair_matches() const {
  // Also checks that the point lies on the curve and in the generator's group.
  return key_ != nullptr && EC_KEY_get0_private_key(key_) != nullptr && EC_KEY_check_key(key_) == 1;
}

unsigned gost_signature_t::sign(const unsigned digest[8], unsigned r[8], unsigned s[8]) {
  if (monitoring::stat::enabled()) ++stat::sign::calls;
  monitoring::stat scope(&stat::sign::time, false);
  unsigned char bytes[32];
  to_digest_bytes(digest, bytes);
  // Both no key and an engine failure raise rather than return; r and s come back as word arrays.
  sig_ptr sig(key_ != nullptr ? kst_gost2001_sign(bytes, sizeof bytes, key_) : nullptr);
  if (!sig) fail("unable to sign message");
  from_bn(ECDSA_SIG_get0_r(sig.get()), r);
  from_bn(ECDSA_SIG_get0_s(sig.get()), s);
  return 1;
}

int gost_signature_t::check(const unsigned digest[8], const unsigned r[8], const unsigned s[8]) const {
  if (monitoring::stat::enabled()) ++stat::check::calls;
  monitoring::stat scope(&stat::check::time, false);
  // Returns 0 only for a signature the key accepts; no key, a failed allocation and a rejected
  // signature all give 1.
  if (key_ == nullptr) return 1;
  unsigned char bytes[32];
  to_digest_bytes(digest, bytes);
  unsigned char rb[32], sb[32];
  to_be_bytes(r, rb);
  to_be_bytes(s, sb);
  sig_ptr sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(rb, sizeof rb, nullptr);
  BIGNUM* bs = BN_bin2bn(sb, sizeof sb, nullptr);
  // ECDSA_SIG_set0 takes br and bs only when it succeeds, so on any failure here they are freed by
  // hand.
  if (!sig || br == nullptr || bs == nullptr || !ECDSA_SIG_set0(sig.get(), br, bs)) {
    BN_free(br);
    BN_free(bs);
    return 1;
  }
  return kst_gost2001_verify(bytes, sizeof bytes, sig.get(), key_) == 1 ? 0 : 1;
}

unsigned gost_signature_t::sign_file(lstr_t path) {
  std::string data;
  read_file(str_memreader_t(data), path.to_string().c_str(), 0, read_whole_file);
  gost_digest(data.data(), data.size(), udigest);
  const unsigned result = sign(udigest, usignR, usignS);
  // The 108-byte trailer is filled from its end backwards: GOST at 104, 1 1 1 1 at 100, digest
  // 68–99, r 36–67, s 4–35, TSOG at 0; 4 + 4 + 3 × 32 + 4 = 108.
  unsigned char buf[108];
  unsigned char* pc = buf + sizeof buf;
  auto put = [&pc](const void* bytes) {
    pc -= 4;
    std::memcpy(pc, bytes, 4);
  };
  auto put_words = [&pc](const unsigned a[8]) {
    // Word 0 is written first, so it lands highest: the digest's word 0 takes bytes 96–99 and word
    // 7 takes bytes 68–71, the order from_be_bytes reads back.
    for (int i = 0; i < 8; ++i) {
      pc -= 4;
      pc[0] = static_cast<unsigned char>(a[i] >> 24);
      pc[1] = static_cast<unsigned char>(a[i] >> 16);
      pc[2] = static_cast<unsigned char>(a[i] >> 8);
      pc[3] = static_cast<unsigned char>(a[i]);
    }
  };
  put("GOST");
  put("\1\1\1\1");
  put_words(udigest);
  put_words(usignR);
  put_words(usignS);
  put("TSOG");
  if (pc != buf) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "pc == buf");
  // The trailer goes after the signed data, so check_file digests everything but the last 108
  // bytes.
  lstr2file(path, lstr_t(reinterpret_cast<const char*>(buf), sizeof buf), L2F_APPEND);
  return result;
}

int gost_signature_t::check_file(lstr_t path) {
  std::string data;
  read_file(str_memreader_t(data), path.to_string().c_str(), 0, read_whole_file);
  return check_file(data.data(), data.size());
}

int gost_signature_t::check_file(const void* data, std::size_t size) {
  // Returns 0 when valid, 1 for data under 108 bytes or without a proper trailer, 2 when the
  // listed digest differs from the data's, and 3 when the signature is rejected.
  if (size <= 107) return 1;
  const auto* block = static_cast<const unsigned char*>(data) + (size - 108);
  if (std::memcmp(block + 104, "GOST", 4) != 0 || std::memcmp(block + 100, "\1\1\1\1", 4) != 0) return 1;
  gost_digest(data, size - 108, udigest);
  unsigned listed[8];
  from_be_bytes(block + 68, listed);
  for (int i = 0; i < 8; ++i)
    if (listed[i] != udigest[i]) return 2;
  from_be_bytes(block + 36, usignR);
  from_be_bytes(block + 4, usignS);
  // The closing mark is checked only after the digest, so a wrong digest gives 2 even when the
  // mark is broken.
  if (std::memcmp(block, "TSOG", 4) != 0) return 1;
  return check(udigest, usignR, usignS) == 0 ? 0 : 3;
}

gost_signature_t::evp_pkey_holder_t gost_signature_t::make_evp_pkey() const {
  using BUG = exceptions_namespace::BUG_exception;
  evp_pkey_holder_t pkey(EVP_PKEY_new());
  // The EVP_PKEY gets its own copy of key_; EVP_PKEY_assign owns it only on success, so otherwise
  // it is freed here.
  EC_KEY* copy = pkey && key_ != nullptr ? EC_KEY_dup(key_) : nullptr;
  if (copy == nullptr || !EVP_PKEY_assign(pkey.get(), NID_id_GostR3410_2001, copy)) {
    EC_KEY_free(copy);
    BUG::raise("unable to copy EC key internals because of %s", ssl::ssl_error().c_str());
  }
  // The parameter sets are written into the copy's GOST ex data, leaving key_ unchanged.
  auto* params = static_cast<kst_gost2001_params*>(EC_KEY_get_ex_data(copy, kst_gost2001_params_index()));
  if (params == nullptr) BUG::raise("empty GOST3410 ex data because of %s", ssl::ssl_error().c_str());
  params->hash_paramset = kst_gost_paramset_nid();
  params->cipher_paramset = kst_gost_paramset_nid();
  return pkey;
}

}  // namespace runtime::security
