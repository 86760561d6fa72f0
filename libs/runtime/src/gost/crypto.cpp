// The ENGINE, EVP_MD_meth, EVP_CIPHER_meth and EC_KEY interfaces are deprecated in OpenSSL 3.0
// but are what the GOST engine and keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "runtime/gost/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/evp_stream.h"
#include "gost/gost.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/gost/engine.h"
#include "runtime/random/random.h"
#include "runtime/stats/monitoring.h"

namespace runtime::security::gost {

namespace stat {
namespace encrypt {
// Totals for the CFB calls only: call count, byte count and time. Counts are added only while
// monitoring statistics are enabled.
runtime::atomic::value64u_t calls, size, time;
}
namespace decrypt {
runtime::atomic::value64u_t calls, size, time;
}
}  // namespace stat

namespace {

using crypt_error = locals::exceptions_namespace::gost_crypt_exception;

// A state's direction starts at k_unfixed and is fixed by its first block or CFB call; the other
// two values are passed to EVP_CipherInit_ex as its encrypt flag.
constexpr int k_unfixed = -1, k_decrypting = 0, k_encrypting = 1;

using evp_stream::store_le32;

// Inverse of store_le32: bytes 01 02 03 04 give 0x04030201.
unsigned load_le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24;
}

// The 32-byte cipher key: the GOST R 34.11-94 digest of the key material.
void derive_key(const void* material, unsigned length, unsigned char key[32]) {
  runtime::gost::engine_t& engine = runtime::gost::engine_t::instance();
  evp_stream::digest(engine.md(), engine.engine(), "GOST", material, length, key);
}

}  // namespace

// Owns one cipher context together with the starting IV and the derived key, which is wiped on
// destruction. A crypto_t with no state_ raises on every use through keyed().
struct crypto_t::state_t {
  EVP_CIPHER_CTX* ctx = nullptr;
  int direction = k_unfixed;
  unsigned char iv[8] = {};
  unsigned char key[64] = {};

  state_t() {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) crypt_error::raise("unable to initialize GOST cipher");
  }
  ~state_t() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }
  state_t(const state_t&) = delete;
  state_t& operator=(const state_t&) = delete;

  void set_iv(unsigned iv0, unsigned iv1) {
    store_le32(iv, iv0);
    store_le32(iv + 4, iv1);
  }

  // Unfixes the direction; the next block or CFB call sets the context up from the IV.
  void unfix() {
    EVP_CIPHER_CTX_reset(ctx);
    direction = k_unfixed;
  }

  // Always starts from the stored starting IV and key, so each set-up begins the stream anew.
  void set_up(int wanted) {
    runtime::gost::engine_t& engine = runtime::gost::engine_t::instance();
    if (EVP_CipherInit_ex(ctx, engine.cipher(), engine.engine(), key, iv, wanted) != 1) {
      EVP_CIPHER_CTX_reset(ctx);
      crypt_error::raise("unable to initialize GOST cipher");
    }
    direction = wanted;
  }

  // Once fixed, the other direction raises until init or restart unfixes it; for example, crypt
  // followed by decrypt on the same object raises.
  void fix(int wanted) {
    if (direction == wanted) return;
    if (direction != k_unfixed) crypt_error::raise("unable to change initialized direction");
    set_up(wanted);
  }

  // One block straight through the library on the context's key schedule.
  void block(const unsigned in[2], unsigned out[2], int wanted) {
    fix(wanted);
    // Reads the key schedule that set-up left in the library's cipher data and runs one block
    // through it, without CFB chaining.
    const auto* state = &static_cast<const kst_gost89_cipher_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx))->state;
    unsigned char b[8];
    store_le32(b, in[0]);
    store_le32(b + 4, in[1]);
    (wanted == k_encrypting ? kst_gost89_encrypt_block : kst_gost89_decrypt_block)(state, b, b);
    out[0] = load_le32(b);
    out[1] = load_le32(b + 4);
  }

  void cfb(const void* in, void* out, unsigned length, int wanted) {
    const bool encrypting = wanted == k_encrypting;
    if (runtime::monitoring::stat::enabled()) {
      ++(encrypting ? stat::encrypt::calls : stat::decrypt::calls);
      (encrypting ? stat::encrypt::size : stat::decrypt::size) += length;
    }
    runtime::monitoring::stat scope(encrypting ? &stat::encrypt::time : &stat::decrypt::time, false);
    fix(wanted);
    // On failure update returns a format text, which is filled with "encrypt" or "decrypt".
    if (const char* failure = evp_stream::update(ctx, in, out, length))
      crypt_error::raise(failure, encrypting ? "encrypt" : "decrypt");
  }
};

// A null or unkeyed `other` leaves state_ null. Otherwise the key and starting IV are copied, and
// a fixed direction is set up again from that IV, so the copy's stream begins at the start rather
// than at other's position. If that set-up fails, the new state is freed before rethrowing.
crypto_t::crypto_t(const crypto_t* other) {
  if (other == nullptr || other->state_ == nullptr) return;
  auto* s = new state_t;
  std::memcpy(s->iv, other->state_->iv, sizeof s->iv);
  std::memcpy(s->key, other->state_->key, sizeof s->key);
  try {
    if (other->state_->direction != k_unfixed) s->set_up(other->state_->direction);
  } catch (...) {
    delete s;
    throw;
  }
  state_ = s;
}

crypto_t::~crypto_t() { delete state_; }

crypto_t::state_t& crypto_t::keyed() const {
  if (state_ == nullptr) crypt_error::raise("unable to initialize GOST cipher");
  return *state_;
}

void crypto_t::init(const void* key, unsigned length) {
  // Both IV words come from runtime::random::rand.
  const unsigned iv0 = runtime::random::rand(), iv1 = runtime::random::rand();
  init(key, length, iv0, iv1);
}

void crypto_t::init(const void* key, unsigned length, unsigned iv0, unsigned iv1) {
  // A length of ~0u means the key is NUL-terminated text.
  if (length == ~0u) length = static_cast<unsigned>(std::strlen(static_cast<const char*>(key)));
  unsigned char derived[32];
  derive_key(key, length, derived);
  // A second init reuses the context and only unfixes it, so the next call may choose either
  // direction.
  if (state_ == nullptr)
    state_ = new state_t;
  else
    state_->unfix();
  state_->set_iv(iv0, iv1);
  std::memcpy(state_->key, derived, sizeof derived);
  // The stack copy of the derived key is wiped once it has been stored.
  OPENSSL_cleanse(derived, sizeof derived);
}

void crypto_t::restart(unsigned iv0, unsigned iv1) {
  state_t& s = keyed();
  s.set_iv(iv0, iv1);
  // The IV is stored first; the next block or CFB call sets the context up from it, in either
  // direction.
  s.unfix();
}

void crypto_t::set_iv(const unsigned iv[2]) { restart(iv[0], iv[1]); }

// Returns the stored starting IV, not the running position within the stream.
void crypto_t::get_iv(unsigned iv[2]) const {
  const state_t& s = keyed();
  iv[0] = load_le32(s.iv);
  iv[1] = load_le32(s.iv + 4);
}

void crypto_t::crypt(const unsigned in[2], unsigned out[2]) const { keyed().block(in, out, k_encrypting); }

void crypto_t::decrypt(const unsigned in[2], unsigned out[2]) const { keyed().block(in, out, k_decrypting); }

void crypto_t::cfb_b_encrypt(const void* in, void* out, unsigned length) { keyed().cfb(in, out, length, k_encrypting); }

void crypto_t::cfb_b_decrypt(const void* in, void* out, unsigned length) { keyed().cfb(in, out, length, k_decrypting); }

}  // namespace runtime::security::gost
