// The ENGINE, EVP_MD_meth, EVP_CIPHER_meth and EC_KEY interfaces are deprecated in OpenSSL 3.0
// but are what the GOST engine and keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "runtime/gost/engine.h"

#include <openssl/asn1.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>

#include "gost/engine_internal.h"
#include "gost/gost.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/random/random.h"
#include "runtime/thread/runnable.h"

namespace runtime::gost {
namespace engine {

using BUG = exceptions_namespace::BUG_exception;

class impl_t final : public engine_t {
 public:
  impl_t() noexcept = default;
  ~impl_t() override;

  // Steps of the build; each failure raises BUG_exception with its text.
  void build();

  ENGINE* engine_ = nullptr;
  const EVP_MD* md_ = nullptr;
  const EVP_MD* mac_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  const EVP_CIPHER* cnt_cipher_ = nullptr;
  ENGINE_DIGESTS_PTR digests_ = nullptr;
  ENGINE_CIPHERS_PTR ciphers_ = nullptr;
  EVP_MD* own_md_ = nullptr;
  EVP_MD* own_mac_ = nullptr;
  EVP_CIPHER* own_cipher_ = nullptr;
  EVP_CIPHER* own_cnt_cipher_ = nullptr;
  std::string error_;
  // ENGINE_init succeeded: the functional reference is ours to finish.
  bool initialised_ = false;
};

namespace {

// Written at load and at unload only; the selectors read it.
std::atomic<impl_t*> g_impl{nullptr};

const kst_gost89_tables& sbox() { return *kst_gost89_sbox_tables(); }

// ---- initialisations of the method copies: they give every context the system's S-box ------

int digest_init(EVP_MD_CTX* ctx) {
  auto* d = static_cast<kst_gost94_md_data*>(EVP_MD_CTX_md_data(ctx));
  std::memset(&d->hash, 0, sizeof d->hash);
  d->cipher.sbox = sbox();
  d->hash.cipher = &d->cipher;
  return 1;
}

int mac_init(EVP_MD_CTX* ctx) {
  auto* d = static_cast<kst_gost89_mac_data*>(EVP_MD_CTX_md_data(ctx));
  d->state.sbox = sbox();
  std::memset(d->buffer, 0, sizeof *d - offsetof(kst_gost89_mac_data, buffer));
  return 1;
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  auto* d = static_cast<kst_gost89_cipher_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  d->state.sbox = sbox();
  EVP_CIPHER_CTX_set_app_data(ctx, d);
  d->paramset = kst_gost_paramset_nid();
  d->count = 0;
  d->key_meshing = 0;
  if (key != nullptr) kst_gost89_set_key(&d->state, key);
  auto* original = const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx));
  if (iv != nullptr) std::memcpy(original, iv, 8);
  std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), original, 8);
  // A new starting IV starts a new stream: no half-used block of gamma is left over.
  EVP_CIPHER_CTX_set_num(ctx, 0);
  return 1;
}

// ---- method copies -----------------------------------------------------------------------------
// OpenSSL 3.0 refuses a new init on a copy made with EVP_MD_meth_dup (or EVP_CIPHER_meth_dup), so
// each copy is made new and given the original's other parts.

EVP_MD* copy_md(const EVP_MD* from, int (*init)(EVP_MD_CTX*)) {
  EVP_MD* md = EVP_MD_meth_new(EVP_MD_get_type(from), EVP_MD_get_pkey_type(from));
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

EVP_CIPHER* copy_cipher(const EVP_CIPHER* from,
                        int (*init)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int)) {
  EVP_CIPHER* c = EVP_CIPHER_meth_new(EVP_CIPHER_get_nid(from), EVP_CIPHER_get_block_size(from),
                                      EVP_CIPHER_get_key_length(from));
  if (c == nullptr || !EVP_CIPHER_meth_set_iv_length(c, EVP_CIPHER_get_iv_length(from)) ||
      !EVP_CIPHER_meth_set_flags(c, EVP_CIPHER_get_flags(from)) || !EVP_CIPHER_meth_set_init(c, init) ||
      !EVP_CIPHER_meth_set_do_cipher(c, EVP_CIPHER_meth_get_do_cipher(from)) ||
      !EVP_CIPHER_meth_set_cleanup(c, EVP_CIPHER_meth_get_cleanup(from)) ||
      !EVP_CIPHER_meth_set_ctrl(c, EVP_CIPHER_meth_get_ctrl(from)) ||
      !EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_meth_get_set_asn1_params(from)) ||
      !EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_meth_get_get_asn1_params(from)) ||
      !EVP_CIPHER_meth_set_impl_ctx_size(c, EVP_CIPHER_impl_ctx_size(from))) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

// ---- selectors ---------------------------------------------------------------------------------
// They run inside OpenSSL's C code, so without the engine object they answer "no method"
// rather than throw through it.

int select_digest(ENGINE* e, const EVP_MD** md, const int** nids, int nid) {
  const impl_t* self = g_impl.load(std::memory_order_acquire);
  if (self != nullptr && md != nullptr) {
    const EVP_MD* mine = nid == NID_id_GostR3411_94       ? self->md_
                         : nid == NID_id_Gost28147_89_MAC ? self->mac_
                                                          : nullptr;
    if (mine != nullptr) {
      *md = mine;
      return 1;
    }
  }
  if (self == nullptr || self->digests_ == nullptr) {
    if (md != nullptr) *md = nullptr;
    return 0;
  }
  return self->digests_(e, md, nids, nid);
}

int select_cipher(ENGINE* e, const EVP_CIPHER** cipher, const int** nids, int nid) {
  const impl_t* self = g_impl.load(std::memory_order_acquire);
  if (self != nullptr && cipher != nullptr) {
    const EVP_CIPHER* mine = nid == NID_id_Gost28147_89 ? self->cipher_
                             : nid == NID_gost89_cnt    ? self->cnt_cipher_
                                                        : nullptr;
    if (mine != nullptr) {
      *cipher = mine;
      return 1;
    }
  }
  if (self == nullptr || self->ciphers_ == nullptr) {
    if (cipher != nullptr) *cipher = nullptr;
    return 0;
  }
  return self->ciphers_(e, cipher, nids, nid);
}

void check(int ok, const char* failure) {
  if (ok == 0) BUG::raise("%s", failure);
}

// The engine with the id "gost" in OpenSSL's list, with a structural reference, or null.
// ENGINE_by_id is not used: for an id it does not find it would load the dynamic engine of that
// name from OpenSSL's engine directory.
ENGINE* listed_gost_engine() {
  for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
    const char* id = ENGINE_get_id(e);
    if (id != nullptr && std::strcmp(id, KST_GOST_ENGINE_ID) == 0) return e;
  }
  return nullptr;
}

}  // namespace

void impl_t::build() {
  runtime::runnable_t::extra_thread_cleanup = &thread_cleanup;

  engine_ = ENGINE_new();
  check(engine_ != nullptr, "unable to create new engine");

  // The library runs on this process's OpenSSL, with its memory functions.
  dynamic_fns fns{};
  fns.static_state = ENGINE_get_static_state();
  CRYPTO_get_mem_functions(&fns.mem_fns.malloc_fn, &fns.mem_fns.realloc_fn, &fns.mem_fns.free_fn);
  check(kst_gost_bind_engine(engine_, KST_GOST_ENGINE_ID, &fns), "unable to bind GOST engine");

  check(ENGINE_add(engine_), "unable to add GOST engine");
  check(ENGINE_init(engine_), "unable to initialize GOST engine");
  initialised_ = true;

  check(ENGINE_register_ciphers(engine_), "unable to register ciphers in GOST engine");
  check(ENGINE_register_digests(engine_), "unable to register digests in GOST engine");
  check(ENGINE_register_pkey_meths(engine_), "unable to register pkey methods in GOST engine");
  check(ENGINE_register_pkey_asn1_meths(engine_), "unable to register pkey asn1 methods in GOST engine");

  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  const EVP_MD* found_md = ENGINE_get_digest(engine_, NID_id_GostR3411_94);
  check(found_md != nullptr && (own_md_ = copy_md(found_md, digest_init)) != nullptr,
        "unable to locate GOST digest methods");
  md_ = own_md_;
  const EVP_MD* found_mac = ENGINE_get_digest(engine_, NID_id_Gost28147_89_MAC);
  check(found_mac != nullptr && (own_mac_ = copy_md(found_mac, mac_init)) != nullptr,
        "unable to locate GOST MAC methods");
  mac_ = own_mac_;
  const EVP_CIPHER* found_cipher = ENGINE_get_cipher(engine_, NID_id_Gost28147_89);
  check(found_cipher != nullptr && (own_cipher_ = copy_cipher(found_cipher, cipher_init)) != nullptr,
        "unable to locate GOST cipher methods");
  cipher_ = own_cipher_;
  const EVP_CIPHER* found_cnt = ENGINE_get_cipher(engine_, NID_gost89_cnt);
  check(found_cnt != nullptr && (own_cnt_cipher_ = copy_cipher(found_cnt, cipher_init)) != nullptr,
        "unable to locate GOST cnt cipher methods");
  cnt_cipher_ = own_cnt_cipher_;

  digests_ = ENGINE_get_digests(engine_);
  check(digests_ != nullptr, "unable to get GOST engine digests function pointer");
  check(ENGINE_set_digests(engine_, select_digest), "unable to set GOST engine digests function pointer");
  ciphers_ = ENGINE_get_ciphers(engine_);
  check(ciphers_ != nullptr, "unable to get GOST engine ciphers function pointer");
  check(ENGINE_set_ciphers(engine_, select_cipher), "unable to set GOST engine ciphers function pointer");
}

impl_t::~impl_t() {
  if (ENGINE* listed = listed_gost_engine()) {
    ENGINE_remove(listed);
    ENGINE_free(listed);
  }
  if (engine_ != nullptr) {
    // The registrations hold references too; without them the engine goes here, before the
    // method copies that its selectors hand out.
    ENGINE_unregister_ciphers(engine_);
    ENGINE_unregister_digests(engine_);
    ENGINE_unregister_pkey_meths(engine_);
    ENGINE_unregister_pkey_asn1_meths(engine_);
    if (initialised_) ENGINE_finish(engine_);
    ENGINE_free(engine_);
    engine_ = nullptr;
  }
  md_ = mac_ = nullptr;
  cipher_ = cnt_cipher_ = nullptr;
  digests_ = nullptr;
  ciphers_ = nullptr;
  EVP_MD_meth_free(own_md_);
  EVP_MD_meth_free(own_mac_);
  EVP_CIPHER_meth_free(own_cipher_);
  EVP_CIPHER_meth_free(own_cnt_cipher_);

  CONF_modules_finish();
  CONF_modules_unload(1);
  EVP_PBE_cleanup();
  ASN1_STRING_TABLE_cleanup();
  X509_TRUST_cleanup();
  X509_PURPOSE_cleanup();
  X509_VERIFY_PARAM_table_cleanup();
  X509V3_EXT_cleanup();
  runtime::random::cleanup();
  ERR_clear_error();
  OPENSSL_cleanup();
}

void thread_cleanup() noexcept {
  runtime::random::cleanup();
  ERR_clear_error();
}

namespace {

// Runs the unload step when the process ends. Made at the end of the first build, after OpenSSL
// registered its own exit handler, so that it runs before OpenSSL's.
struct unload_t {
  ~unload_t() { engine_t::destroy_instance(); }
};

}  // namespace
}  // namespace engine

engine_t::~engine_t() = default;

engine_t& engine_t::instance() {
  engine::impl_t* self = engine::g_impl.load(std::memory_order_acquire);
  if (self == nullptr) engine::BUG::raise("assertion failed: %s", "engine::impl");
  return *self;
}

void engine_t::create_instance() noexcept {
  if (engine::g_impl.load() != nullptr) return;
  auto* self = new (std::nothrow) engine::impl_t();
  if (self == nullptr) return;
  // The selectors installed by the build look for the object, so it is published first.
  engine::g_impl.store(self, std::memory_order_release);
  try {
    self->build();
  } catch (const std::exception& e) {
    self->error_ = runtime::d_format("unable to initialize GOST engine because of %s", exceptions::impl::what(e).c_str());
  } catch (...) {
    self->error_ = runtime::d_format("unable to initialize GOST engine because of %s", exceptions::EX_general_error);
  }
  if (!self->error_.empty()) {
    self->md_ = self->mac_ = nullptr;
    self->cipher_ = self->cnt_cipher_ = nullptr;
    self->digests_ = nullptr;
    self->ciphers_ = nullptr;
  }
  ERR_clear_error();
  static engine::unload_t unload;
}

void engine_t::destroy_instance() noexcept {
  delete engine::g_impl.exchange(nullptr);
}

engine_st* engine_t::engine() { return static_cast<engine::impl_t*>(this)->engine_; }
const evp_md_st* engine_t::md() const { return static_cast<const engine::impl_t*>(this)->md_; }
const evp_md_st* engine_t::mac() const { return static_cast<const engine::impl_t*>(this)->mac_; }
const evp_cipher_st* engine_t::cipher() const { return static_cast<const engine::impl_t*>(this)->cipher_; }
std::string engine_t::error() const { return static_cast<const engine::impl_t*>(this)->error_; }

}  // namespace runtime::gost
