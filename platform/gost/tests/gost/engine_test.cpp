// The ENGINE binding and the context layouts that a user of the methods fills itself: copies of
// the methods with initialisations of their own, as the runtime installs them.
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "gost/fixtures.hpp"

using namespace gost_test;

namespace {

// ENGINE_free returns int; the holder wants a void function.
void free_engine(ENGINE* e) { ENGINE_free(e); }
using engine_ptr = ossl_ptr<ENGINE, free_engine>;

// The object numbers a selector lists.
template <typename Selector>
std::set<int> listed(ENGINE* e, Selector select) {
  // With a null method pointer the selector answers a listing query: it points nids at its table
  // and returns the entry count. The set built from that range ignores order and repeats, so the
  // checks below compare membership only.
  const int* nids = nullptr;
  const int count = select(e, nullptr, &nids, 0);
  return std::set<int>(nids, nids + count);
}

}  // namespace

TEST(GostEngine, BindsAFreshEngine) {
  engine_ptr e(ENGINE_new());
  // A null id is accepted, and the engine then carries the id "gost", as the next line checks.
  ASSERT_EQ(kst_gost_bind_engine(e.get(), nullptr, nullptr), 1);
  EXPECT_STREQ(ENGINE_get_id(e.get()), "gost");

  // Each expected set must match exactly: a number the selector lists in addition to these, or
  // leaves out, makes the check fail.
  EXPECT_EQ(listed(e.get(), ENGINE_get_digests(e.get())),
            (std::set<int>{NID_id_GostR3411_94, NID_id_Gost28147_89_MAC}));
  EXPECT_EQ(listed(e.get(), ENGINE_get_ciphers(e.get())),
            (std::set<int>{NID_id_Gost28147_89, NID_gost89_cnt}));
  EXPECT_EQ(listed(e.get(), ENGINE_get_pkey_meths(e.get())),
            (std::set<int>{NID_id_GostR3410_2001}));
  EXPECT_EQ(listed(e.get(), ENGINE_get_pkey_asn1_meths(e.get())),
            (std::set<int>{NID_id_GostR3410_2001}));
  const EVP_MD* md = nullptr;
  // A selector asked for a number it does not list, here SHA-256, returns 0 and hands out no
  // method. md starts null, so the second check sees whether anything was written.
  EXPECT_EQ(ENGINE_get_digests(e.get())(e.get(), &md, nullptr, NID_sha256), 0);
  EXPECT_EQ(md, nullptr);
}

TEST(GostEngine, RefusesAnotherIdOrAnotherOpenSsl) {
  engine_ptr e(ENGINE_new());
  // A bind with an id other than "gost", or with no engine, returns 0.
  EXPECT_EQ(kst_gost_bind_engine(e.get(), "gost2", nullptr), 0);
  EXPECT_EQ(kst_gost_bind_engine(nullptr, "gost", nullptr), 0);

  // Filled from this process's own static state and memory functions, fns describes the OpenSSL
  // the test runs in, so the bind accepts it and returns 1.
  dynamic_fns fns{};
  fns.static_state = ENGINE_get_static_state();
  CRYPTO_get_mem_functions(&fns.mem_fns.malloc_fn, &fns.mem_fns.realloc_fn, &fns.mem_fns.free_fn);
  EXPECT_EQ(kst_gost_bind_engine(e.get(), "gost", &fns), 1);
  // With static_state pointing at any other address, fns no longer matches this process, and a
  // bind of a fresh engine returns 0.
  int elsewhere = 0;
  fns.static_state = &elsewhere;
  engine_ptr other(ENGINE_new());
  EXPECT_EQ(kst_gost_bind_engine(other.get(), "gost", &fns), 0);
}

namespace {

// Initialisations in the manner of the runtime: they fill the documented layouts themselves.
int user_inits = 0;

// Fills the kst_gost94_md_data layout in place. The hash state is zeroed, the embedded cipher gets
// the S-box tables, and the hash is pointed at that cipher. The copied update and final then run
// on this state, so any step left out shows up as a digest that differs from the engine's own.
int user_digest_init(EVP_MD_CTX* ctx) {
  ++user_inits;
  auto* d = static_cast<kst_gost94_md_data*>(EVP_MD_CTX_md_data(ctx));
  // The zeroing comes before the cipher pointer is set on the next lines; in the other order the
  // pointer would be wiped.
  std::memset(&d->hash, 0, sizeof d->hash);
  d->cipher.sbox = *kst_gost89_sbox_tables();
  d->hash.cipher = &d->cipher;
  return 1;
}

int user_mac_init(EVP_MD_CTX* ctx) {
  ++user_inits;
  auto* d = static_cast<kst_gost89_mac_data*>(EVP_MD_CTX_md_data(ctx));
  d->state.sbox = *kst_gost89_sbox_tables();
  // The length is the size of the structure minus the offset of buffer, so buffer and every field
  // after it up to the end of the structure are cleared in one call.
  std::memset(d->buffer, 0, sizeof *d - offsetof(kst_gost89_mac_data, buffer));
  return 1;
}

// The final int, the encrypt flag, is ignored, so one init serves both copied cipher modes. The
// sbox, paramset, block count and key-meshing fields are set here, and the app data points at the
// cipher data.
int user_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  ++user_inits;
  auto* d = static_cast<kst_gost89_cipher_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  d->state.sbox = *kst_gost89_sbox_tables();
  EVP_CIPHER_CTX_set_app_data(ctx, d);
  d->paramset = kst_gost_paramset_nid();
  d->count = 0;
  d->key_meshing = 0;
  // With a null key the key schedule already in state is left as it is.
  if (key != nullptr) kst_gost89_set_key(&d->state, key);
  // EVP hands the original IV out as const; the cast lets this init store a new IV there.
  auto* original = const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx));
  if (iv != nullptr) std::memcpy(original, iv, 8);
  // The working IV is always reloaded from the original, so a call with a null iv starts over from
  // the last IV given. Eight bytes are copied: the IV length of both modes.
  std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), original, 8);
  return 1;
}

// An engine of ours whose selectors hand out the copies, as the runtime's engine does.
struct copies_t {
  // Method copies that the selectors below hand out. They are null until the method-copies test
  // fills them, and that test sets them back to null at its end.
  EVP_MD* digest = nullptr;
  EVP_MD* mac = nullptr;
  EVP_CIPHER* cfb = nullptr;
  EVP_CIPHER* counter = nullptr;
} copies;

// Maps the two digest numbers to their copies. For any other number it sets md to null and returns
// 0. The list argument is not used.
int copied_digests(ENGINE*, const EVP_MD** md, const int**, int nid) {
  *md = nid == NID_id_GostR3411_94       ? copies.digest
        : nid == NID_id_Gost28147_89_MAC ? copies.mac
                                         : nullptr;
  return *md != nullptr;
}

int copied_ciphers(ENGINE*, const EVP_CIPHER** c, const int**, int nid) {
  *c = nid == NID_id_Gost28147_89 ? copies.cfb : nid == NID_gost89_cnt ? copies.counter : nullptr;
  return *c != nullptr;
}

// The method comes from the given engine's selector, so the user engine yields a copy and the
// process engine its own method. out is sized from the method's result size. With a MAC key, the
// key is set through ctrl with length 32 after init and before update. Because && stops at the
// first failing step, the later steps are skipped and an empty result is returned.
bytes run_md(ENGINE* e, int nid, const bytes& data, const bytes& mac_key = {}) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = ENGINE_get_digest(e, nid);
  bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  const bool ok =
      EVP_DigestInit_ex(ctx, md, e) == 1 &&
      (mac_key.empty() || EVP_MD_CTX_ctrl(ctx, KST_GOST_MD_CTRL_SET_KEY, 32,
                                          const_cast<unsigned char*>(mac_key.data())) == 1) &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? out : bytes{};
}

// One update encrypts the whole input into an output of the same size. No final call is made, so
// the comparison covers exactly what update writes. Any failure gives an empty result.
bytes run_cipher(ENGINE* e, int nid, const bytes& key, const bytes& iv, const bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(in.size());
  int len = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(e, nid), e, key.data(), iv.data()) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : bytes{};
}

// A copy of a method with another initialisation. OpenSSL 3.0 refuses to replace the init of a
// meth_dup copy, so the copy is made new and given the original's other parts.
EVP_MD* copy_md(const EVP_MD* from, int (*init)(EVP_MD_CTX*)) {
  // Builds a new method field by field from the original, putting the given init in place of the
  // original's. If a setter fails, the partly built method is freed and null is returned.
  EVP_MD* md = EVP_MD_meth_new(EVP_MD_get_type(from), EVP_MD_get_pkey_type(from));
  // The app data size copied here decides how large md_data is, and the user inits cast md_data to
  // the library's layout.
  if (md == nullptr || !EVP_MD_meth_set_result_size(md, EVP_MD_get_size(from)) ||
      !EVP_MD_meth_set_input_blocksize(md, EVP_MD_get_block_size(from)) ||
      !EVP_MD_meth_set_app_datasize(md, EVP_MD_meth_get_app_datasize(from)) ||
      !EVP_MD_meth_set_flags(md, EVP_MD_get_flags(from)) || !EVP_MD_meth_set_init(md, init) ||
      !EVP_MD_meth_set_update(md, EVP_MD_meth_get_update(from)) ||
      !EVP_MD_meth_set_final(md, EVP_MD_meth_get_final(from)) ||
      !EVP_MD_meth_set_copy(md, EVP_MD_meth_get_copy(from)) ||
      !EVP_MD_meth_set_cleanup(md, EVP_MD_meth_get_cleanup(from)) ||
      !EVP_MD_meth_set_ctrl(md, EVP_MD_meth_get_ctrl(from))) {
    EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

EVP_CIPHER* copy_cipher(const EVP_CIPHER* from, int (*init)(EVP_CIPHER_CTX*, const unsigned char*,
                                                            const unsigned char*, int)) {
  // The impl ctx size set below is what gives the context its cipher data block, which
  // user_cipher_init reads as kst_gost89_cipher_data.
  EVP_CIPHER* c = EVP_CIPHER_meth_new(EVP_CIPHER_get_nid(from), EVP_CIPHER_get_block_size(from),
                                      EVP_CIPHER_get_key_length(from));
  if (c == nullptr || !EVP_CIPHER_meth_set_iv_length(c, EVP_CIPHER_get_iv_length(from)) ||
      !EVP_CIPHER_meth_set_flags(c, EVP_CIPHER_get_flags(from)) ||
      !EVP_CIPHER_meth_set_init(c, init) ||
      !EVP_CIPHER_meth_set_do_cipher(c, EVP_CIPHER_meth_get_do_cipher(from)) ||
      !EVP_CIPHER_meth_set_impl_ctx_size(c, EVP_CIPHER_impl_ctx_size(from))) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

TEST(GostEngine, MethodCopiesWorkWithInitialisationsOfTheirOwn) {
  const bytes data = random_bytes(777, 1), key = random_bytes(32, 2), iv = random_bytes(8, 3);
  copies.digest = copy_md(engine_digest(NID_id_GostR3411_94), user_digest_init);
  copies.mac = copy_md(engine_digest(NID_id_Gost28147_89_MAC), user_mac_init);
  copies.cfb = copy_cipher(engine_cipher(NID_id_Gost28147_89), user_cipher_init);
  copies.counter = copy_cipher(engine_cipher(NID_gost89_cnt), user_cipher_init);
  ASSERT_TRUE(copies.digest && copies.mac && copies.cfb && copies.counter);
  // A separately bound engine whose digest and cipher selectors are then replaced by the ones
  // handing out the copies.
  engine_ptr user(ENGINE_new());
  ASSERT_EQ(kst_gost_bind_engine(user.get(), "gost", nullptr), 1);
  ASSERT_EQ(ENGINE_set_digests(user.get(), copied_digests), 1);
  ASSERT_EQ(ENGINE_set_ciphers(user.get(), copied_ciphers), 1);

  // Each pair runs the same input through a copy, on the user engine, and through the original, on
  // the process engine. Equal hex shows that the user init set up the state the copied steps
  // expect.
  EXPECT_EQ(hex(run_md(user.get(), NID_id_GostR3411_94, data)),
            hex(run_md(engine(), NID_id_GostR3411_94, data)));
  EXPECT_EQ(hex(run_md(user.get(), NID_id_Gost28147_89_MAC, data, key)),
            hex(run_md(engine(), NID_id_Gost28147_89_MAC, data, key)));
  for (int nid : {NID_id_Gost28147_89, NID_gost89_cnt})
    EXPECT_EQ(hex(run_cipher(user.get(), nid, key, iv, data)),
              hex(run_cipher(engine(), nid, key, iv, data)))
        << OBJ_nid2sn(nid);
  // Four: one for the digest, one for the MAC and one for each of the two cipher modes, with one
  // init call for each run.
  EXPECT_EQ(user_inits, 4) << "every run went through a copy";

  // The engine is freed before the methods its selectors hand out. copies is then cleared so that
  // it keeps no freed pointers.
  user.reset();
  EVP_MD_meth_free(copies.digest);
  EVP_MD_meth_free(copies.mac);
  EVP_CIPHER_meth_free(copies.cfb);
  EVP_CIPHER_meth_free(copies.counter);
  copies = {};
}

TEST(GostEngine, CipherContextCarriesTheBlockState) {
  const bytes key = random_bytes(32, 4), iv = random_bytes(8, 5), block = random_bytes(8, 6);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(
      EVP_EncryptInit_ex(ctx, engine_cipher(NID_id_Gost28147_89), engine(), key.data(), iv.data()),
      1);
  // After init through the engine's own CFB method, the context's cipher data has this layout with
  // the start values checked below.
  auto* d = static_cast<kst_gost89_cipher_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  EXPECT_EQ(d->paramset, kst_gost_paramset_nid());
  EXPECT_EQ(d->count, 0);
  EXPECT_EQ(d->key_meshing, 0);

  // Single blocks straight on the context's state, as the runtime's crypt and decrypt do.
  kst_gost89_state direct{};
  direct.sbox = *kst_gost89_sbox_tables();
  // direct is a separate state built from the same S-box and key, so equal output shows that the
  // context's state holds that key.
  kst_gost89_set_key(&direct, key.data());
  unsigned char a[8], b[8];
  kst_gost89_encrypt_block(&d->state, block.data(), a);
  kst_gost89_encrypt_block(&direct, block.data(), b);
  EXPECT_EQ(hex(a, 8), hex(b, 8));
  // Decrypts in place, with a as both input and output, and must give back the original block.
  kst_gost89_decrypt_block(&d->state, a, a);
  EXPECT_EQ(hex(a, 8), hex(block));
  EVP_CIPHER_CTX_free(ctx);
}

TEST(GostEngine, FreeingAnEngineLeavesTheOthersWorking) {
  // OpenSSL frees the key methods an engine lists when the engine goes; each engine has its own.
  engine();
  // On each pass an engine is bound, bound again and then freed at the end of the pass. The
  // process engine, created just above, must still sign afterwards.
  for (int i = 0; i < 2; ++i) {
    engine_ptr e(ENGINE_new());
    ASSERT_EQ(kst_gost_bind_engine(e.get(), "gost", nullptr), 1);
    ASSERT_EQ(kst_gost_bind_engine(e.get(), "gost", nullptr), 1);  // binding again is harmless
  }
  // The process engine's ASN.1 method (EVP_PKEY_assign) and key method (signing) still work.
  EC_KEY* key = EC_KEY_new();
  EC_GROUP* group = kst_gost2001_new_group();
  ASSERT_EQ(EC_KEY_set_group(key, group), 1);
  // EC_KEY_set_group keeps its own copy of the group, so the group can be freed here.
  EC_GROUP_free(group);
  ASSERT_EQ(kst_gost2001_generate_key(key), 1);
  EVP_PKEY* pkey = EVP_PKEY_new();
  // Assigning goes through the ASN.1 method registered for this number, and pkey takes ownership
  // of key, so freeing pkey frees key as well.
  ASSERT_EQ(EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, key), 1);
  // The context is tied to the process engine, so signing goes through that engine's key method.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, engine());
  const bytes digest = random_bytes(32, 9);
  bytes sig(64);
  // len goes in as the buffer size and comes back as the number of bytes written, which must be
  // 64.
  std::size_t len = sig.size();
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(len, 64u);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}
