// The OpenSSL ENGINE: the GOST R 34.11-94 digest (809), the GOST 28147-89 MAC (815), the
// GOST 28147-89 cipher in CFB mode (813) and in counter mode (814), and the GOST R 34.10-2001
// public-key and ASN.1 methods (811).
//
// The methods work on the context layouts of gost/gost.h, so that a user may copy a method and
// install an initialisation of its own that fills the same layout.
//
// Neither cipher mode does CryptoPro key meshing: with this S-box (that of the hash parameter
// set) the OpenSSL GOST engine and libgcrypt do none either, and the key-meshing flag of the
// context data stays 0. The counter mode is that of GOST 28147-89 as the OpenSSL GOST engine
// implements it: the IV is encrypted once, then for every block the low word adds 0x01010101
// modulo 2^32 and the high word adds 0x01010104 with end-around carry (modulo 2^32 - 1), and
// the encrypted counter is the gamma.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "gost/gost.h"
#include "gost/gost89.hpp"
#include "gost/gost94.hpp"
#include "gost/methods.hpp"

namespace gost::detail {
namespace {

// ---- digest -----------------------------------------------------------------------------------

kst_gost94_md_data* md_data(EVP_MD_CTX* ctx) {
  return static_cast<kst_gost94_md_data*>(EVP_MD_CTX_md_data(ctx));
}

int md_init(EVP_MD_CTX* ctx) {
  hash_init(*md_data(ctx));
  return 1;
}

int md_update(EVP_MD_CTX* ctx, const void* data, std::size_t count) {
  hash_update(md_data(ctx)->hash, data, count);
  return 1;
}

int md_final(EVP_MD_CTX* ctx, unsigned char* out) {
  hash_final(md_data(ctx)->hash, out);
  return 1;
}

// OpenSSL copied the bytes; the copy's hash state must point at its own cipher state.
int md_copy(EVP_MD_CTX* to, const EVP_MD_CTX*) {
  if (kst_gost94_md_data* d = md_data(to)) d->hash.cipher = &d->cipher;
  return 1;
}

// ---- MAC --------------------------------------------------------------------------------------
//
// GOST 28147-89 MAC as CryptoPro computes it: the data in 8-byte blocks, the last one padded with
// zeros, a second (zero) block added when there is only one, 16 rounds per block, the first four
// bytes of the final value. A full block stays pending until more data or the end arrives.

kst_gost89_mac_data* mac_data(EVP_MD_CTX* ctx) {
  return static_cast<kst_gost89_mac_data*>(EVP_MD_CTX_md_data(ctx));
}

int mac_init(EVP_MD_CTX* ctx) {
  kst_gost89_mac_data* d = mac_data(ctx);
  init_state(d->state);
  std::memset(d->buffer, 0, sizeof d->buffer);
  std::memset(d->partial, 0, sizeof d->partial);
  d->blocks = d->pending = d->key_set = 0;
  return 1;
}

int mac_update(EVP_MD_CTX* ctx, const void* data, std::size_t count) {
  kst_gost89_mac_data* d = mac_data(ctx);
  if (!d->key_set) {
    ERR_raise(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  auto p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    if (d->pending == 8) {
      mac_block(d->state, d->buffer, d->partial);
      ++d->blocks;
      d->pending = 0;
    }
    if (d->pending == 0) {
      for (; count > 8; p += 8, count -= 8, ++d->blocks) mac_block(d->state, d->buffer, p);
    }
    const std::size_t take = count < 8 - d->pending ? count : 8 - d->pending;
    std::memcpy(d->partial + d->pending, p, take);
    d->pending += static_cast<std::uint32_t>(take);
    p += take;
    count -= take;
  }
  return 1;
}

int mac_final(EVP_MD_CTX* ctx, unsigned char* out) {
  kst_gost89_mac_data* d = mac_data(ctx);
  if (!d->key_set) {
    ERR_raise(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (d->pending > 0) {
    std::memset(d->partial + d->pending, 0, 8 - d->pending);
    mac_block(d->state, d->buffer, d->partial);
    ++d->blocks;
    d->pending = 0;
  }
  if (d->blocks == 1) {
    const unsigned char zero[8] = {};
    mac_block(d->state, d->buffer, zero);
    ++d->blocks;
  }
  std::memcpy(out, d->buffer, 4);
  return 1;
}

int mac_ctrl(EVP_MD_CTX* ctx, int cmd, int p1, void* p2) {
  if (cmd != KST_GOST_MD_CTRL_SET_KEY) return -2;
  if (p1 != 32 || p2 == nullptr) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
    return 0;
  }
  kst_gost89_mac_data* d = mac_data(ctx);
  kst_gost89_set_key(&d->state, static_cast<const unsigned char*>(p2));
  d->key_set = 1;
  return 1;
}

// ---- ciphers ----------------------------------------------------------------------------------

kst_gost89_cipher_data* cipher_data(EVP_CIPHER_CTX* ctx) {
  return static_cast<kst_gost89_cipher_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  kst_gost89_cipher_data* d = cipher_data(ctx);
  d->state.sbox = *kst_gost89_sbox_tables();
  EVP_CIPHER_CTX_set_app_data(ctx, d);
  d->paramset = kst_gost_paramset_nid();
  d->count = 0;
  d->key_meshing = 0;
  if (key != nullptr) kst_gost89_set_key(&d->state, key);
  auto* original = const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx));
  if (iv != nullptr) std::memcpy(original, iv, 8);
  std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), original, 8);
  EVP_CIPHER_CTX_set_num(ctx, 0);
  return 1;
}

void advance_count(kst_gost89_cipher_data* d) { d->count = d->count % 1024 + 8; }

// CFB: iv holds E(previous ciphertext block) xor the ciphertext bytes of the current block so
// far; at a block boundary it holds the previous ciphertext block.
int cfb_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
               std::size_t length) {
  kst_gost89_cipher_data* d = cipher_data(ctx);
  unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
  int num = EVP_CIPHER_CTX_get_num(ctx);
  for (std::size_t i = 0; i < length; ++i) {
    if (num == 0) {
      kst_gost89_encrypt_block(&d->state, iv, iv);
      advance_count(d);
    }
    const unsigned char c = encrypting ? static_cast<unsigned char>(in[i] ^ iv[num]) : in[i];
    out[i] = static_cast<unsigned char>(in[i] ^ iv[num]);
    iv[num] = c;
    num = (num + 1) & 7;
  }
  EVP_CIPHER_CTX_set_num(ctx, num);
  return 1;
}

// Counter mode: iv holds the counter, the context buffer the gamma of the current block.
int counter_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                   std::size_t length) {
  kst_gost89_cipher_data* d = cipher_data(ctx);
  unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
  unsigned char* gamma = EVP_CIPHER_CTX_buf_noconst(ctx);
  int num = EVP_CIPHER_CTX_get_num(ctx);
  for (std::size_t i = 0; i < length; ++i) {
    if (num == 0) {
      if (d->count == 0) kst_gost89_encrypt_block(&d->state, iv, iv);
      store_le32(iv, load_le32(iv) + 0x01010101u);
      const std::uint32_t high = load_le32(iv + 4), sum = high + 0x01010104u;
      store_le32(iv + 4, sum < high ? sum + 1 : sum);
      kst_gost89_encrypt_block(&d->state, iv, gamma);
      advance_count(d);
    }
    out[i] = static_cast<unsigned char>(in[i] ^ gamma[num]);
    num = (num + 1) & 7;
  }
  EVP_CIPHER_CTX_set_num(ctx, num);
  return 1;
}

// ---- method objects ---------------------------------------------------------------------------

EVP_MD* build_md(int nid, int size, int block, int ctx_size, int (*init)(EVP_MD_CTX*),
                 int (*update)(EVP_MD_CTX*, const void*, std::size_t),
                 int (*final)(EVP_MD_CTX*, unsigned char*),
                 int (*copy)(EVP_MD_CTX*, const EVP_MD_CTX*),
                 int (*ctrl)(EVP_MD_CTX*, int, int, void*)) {
  EVP_MD* md = EVP_MD_meth_new(nid, NID_undef);
  if (md == nullptr || !EVP_MD_meth_set_result_size(md, size) ||
      !EVP_MD_meth_set_input_blocksize(md, block) || !EVP_MD_meth_set_app_datasize(md, ctx_size) ||
      !EVP_MD_meth_set_init(md, init) || !EVP_MD_meth_set_update(md, update) ||
      !EVP_MD_meth_set_final(md, final) || (copy && !EVP_MD_meth_set_copy(md, copy)) ||
      (ctrl && !EVP_MD_meth_set_ctrl(md, ctrl))) {
    EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

EVP_CIPHER* build_cipher(int nid, unsigned long mode,
                         int (*do_cipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*,
                                          std::size_t)) {
  EVP_CIPHER* c = EVP_CIPHER_meth_new(nid, 1, 32);
  if (c == nullptr || !EVP_CIPHER_meth_set_iv_length(c, 8) ||
      !EVP_CIPHER_meth_set_flags(
          c, mode | EVP_CIPH_NO_PADDING | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT) ||
      !EVP_CIPHER_meth_set_init(c, cipher_init) || !EVP_CIPHER_meth_set_do_cipher(c, do_cipher) ||
      !EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(kst_gost89_cipher_data))) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

// ---- selectors --------------------------------------------------------------------------------

int select_digest(ENGINE*, const EVP_MD** md, const int** nids, int nid) {
  static const int list[] = {NID_id_GostR3411_94, NID_id_Gost28147_89_MAC};
  if (md == nullptr) {
    *nids = list;
    return 2;
  }
  *md = nid == NID_id_GostR3411_94       ? digest_method()
        : nid == NID_id_Gost28147_89_MAC ? mac_method()
                                         : nullptr;
  return *md != nullptr;
}

int select_cipher(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid) {
  static const int list[] = {NID_id_Gost28147_89, NID_gost89_cnt};
  if (cipher == nullptr) {
    *nids = list;
    return 2;
  }
  *cipher = nid == NID_id_Gost28147_89 ? cfb_method()
            : nid == NID_gost89_cnt    ? counter_method()
                                       : nullptr;
  return *cipher != nullptr;
}

// The public-key and ASN.1 methods of one engine, kept in its ex-data. ENGINE_free frees the two
// methods through the selectors below (OpenSSL frees every method an engine's selector lists),
// then the holder through the ex-data slot.
struct key_methods_t {
  EVP_PKEY_METHOD* pkey;
  EVP_PKEY_ASN1_METHOD* asn1;
};

void free_key_methods(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(ptr); }

int key_methods_index() {
  static const int idx = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key_methods);
  return idx;
}

const key_methods_t* key_methods(ENGINE* e) {
  return static_cast<const key_methods_t*>(ENGINE_get_ex_data(e, key_methods_index()));
}

// Gives `e` its key methods unless it has them already.
bool attach_key_methods(ENGINE* e) {
  if (key_methods_index() < 0) return false;
  if (key_methods(e) != nullptr) return true;
  auto* m = static_cast<key_methods_t*>(OPENSSL_zalloc(sizeof(key_methods_t)));
  if (m != nullptr) {
    m->pkey = new_pkey_method();
    m->asn1 = new_asn1_method();
    if (m->pkey != nullptr && m->asn1 != nullptr && ENGINE_set_ex_data(e, key_methods_index(), m))
      return true;
    EVP_PKEY_meth_free(m->pkey);
    EVP_PKEY_asn1_free(m->asn1);
    OPENSSL_free(m);
  }
  return false;
}

int select_pkey(ENGINE* e, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int list[] = {NID_id_GostR3410_2001};
  if (method == nullptr) {
    *nids = list;
    return 1;
  }
  const key_methods_t* m = key_methods(e);
  *method = nid == NID_id_GostR3410_2001 && m != nullptr ? m->pkey : nullptr;
  return *method != nullptr;
}

int select_asn1(ENGINE* e, EVP_PKEY_ASN1_METHOD** method, const int** nids, int nid) {
  static const int list[] = {NID_id_GostR3410_2001};
  if (method == nullptr) {
    *nids = list;
    return 1;
  }
  const key_methods_t* m = key_methods(e);
  *method = nid == NID_id_GostR3410_2001 && m != nullptr ? m->asn1 : nullptr;
  return *method != nullptr;
}

}  // namespace

const EVP_MD* digest_method() {
  static EVP_MD* const md = build_md(NID_id_GostR3411_94, 32, 32, sizeof(kst_gost94_md_data),
                                     md_init, md_update, md_final, md_copy, nullptr);
  return md;
}

const EVP_MD* mac_method() {
  static EVP_MD* const md = build_md(NID_id_Gost28147_89_MAC, 4, 8, sizeof(kst_gost89_mac_data),
                                     mac_init, mac_update, mac_final, nullptr, mac_ctrl);
  return md;
}

const EVP_CIPHER* cfb_method() {
  static EVP_CIPHER* const c = build_cipher(NID_id_Gost28147_89, EVP_CIPH_CFB_MODE, cfb_cipher);
  return c;
}

const EVP_CIPHER* counter_method() {
  static EVP_CIPHER* const c = build_cipher(NID_gost89_cnt, EVP_CIPH_OFB_MODE, counter_cipher);
  return c;
}

}  // namespace gost::detail

using namespace gost::detail;

extern "C" int kst_gost_bind_engine(ENGINE* engine, const char* id,
                                    const struct st_dynamic_fns* fns) {
  if (engine == nullptr || (id != nullptr && std::strcmp(id, KST_GOST_ENGINE_ID) != 0)) return 0;
  // One OpenSSL per process: the caller's static state must be ours, and with it its memory
  // functions.
  if (fns != nullptr && fns->static_state != ENGINE_get_static_state()) return 0;
  if (kst_gost_paramset_nid() == NID_undef || kst_gost_curve_nid() == NID_undef ||
      kst_gost2001_params_index() < 0 || digest_method() == nullptr || mac_method() == nullptr ||
      cfb_method() == nullptr || counter_method() == nullptr)
    return 0;
  // The key methods belong to the engine from here on: its selectors list them, so ENGINE_free
  // frees them whatever happens below.
  if (!attach_key_methods(engine) || !ENGINE_set_pkey_meths(engine, select_pkey) ||
      !ENGINE_set_pkey_asn1_meths(engine, select_asn1))
    return 0;
  // The names ("md_gost94", "gost89", ...) let OpenSSL find the methods by object number, as
  // certificate verification does.
  return ENGINE_set_id(engine, KST_GOST_ENGINE_ID) &&
         ENGINE_set_name(engine, "GOST R 34.10-2001, R 34.11-94 and 28147-89") &&
         ENGINE_set_digests(engine, select_digest) && ENGINE_set_ciphers(engine, select_cipher) &&
         EVP_add_digest(digest_method()) && EVP_add_digest(mac_method()) &&
         EVP_add_cipher(cfb_method()) && EVP_add_cipher(counter_method());
}
