/*
 * An AES-256-GCM stream cipher whose key is the SHA-256 digest of a pass phrase and whose 12-byte
 * IV is built from two 32-bit words. crypto_t owns a state_t that holds the OpenSSL context, the
 * key and the IV. The direction stays unfixed until the first encrypt or decrypt, which
 * initializes the cipher that way, and any later call in the other direction raises. A copy gets
 * its own context, set up again from the stream's start, while a move hands the state over and
 * leaves the source null, so calls on the moved-from object raise.
 */
#include "runtime/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "crypto/evp_stream.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/stats/monitoring.h"

namespace runtime::security::aes {

namespace stat {
namespace encrypt {
// Per-direction counts of calls, bytes and time, updated in run only while monitoring statistics
// are enabled.
runtime::atomic::value64u_t calls, size, time;
}
namespace decrypt {
runtime::atomic::value64u_t calls, size, time;
}
}  // namespace stat

namespace {

using crypt_error = exceptions_namespace::crypt_exception;

// 1 and 0 are the enc values that EVP_CipherInit_ex takes for encrypt and decrypt; -1 marks a
// state in which no direction has been chosen yet.
constexpr int k_unfixed = -1, k_decrypting = 0, k_encrypting = 1;

using evp_stream::store_le32;

// The first 32 bytes of `key`: the SHA-256 digest of the pass phrase.
void derive_key(const lstr_t& pass_phrase, unsigned char* key) {
  const char* data = pass_phrase.data;
  std::size_t length = pass_phrase.length;
  // A length of 0xFFFFFFFF means the pass phrase is NUL-terminated, so strlen measures it; with
  // null data the length becomes 0.
  if (pass_phrase.length == 0xFFFFFFFFu) length = data != nullptr ? std::strlen(data) : 0;
  evp_stream::digest(EVP_sha256(), nullptr, "SHA-256", data, length, key);
}

}  // namespace

struct crypto_t::state_t {
  EVP_CIPHER_CTX* ctx = nullptr;
  int direction = k_unfixed;
  unsigned char iv[12] = {};
  // SHA-256 writes the first 32 bytes, which are all that AES-256 reads; the whole array is wiped
  // on destruction.
  unsigned char key[64] = {};

  state_t() {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) crypt_error::raise("unable to initialize AES-256-GCM cipher");
  }
  // The same key, IV and direction over a cipher of its own, set up from the stream's start.
  explicit state_t(const state_t& other) : state_t() {
    std::memcpy(iv, other.iv, sizeof iv);
    std::memcpy(key, other.key, sizeof key);
    // The delegated constructor has finished: a failure here runs the destructor.
    if (other.direction != k_unfixed) set_up(other.direction);
  }
  ~state_t() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }
  state_t& operator=(const state_t&) = delete;

  void set_up(int wanted) {
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, wanted) != 1) {
      // The context is reset so that a failed initialization leaves nothing half set before the
      // raise.
      EVP_CIPHER_CTX_reset(ctx);
      crypt_error::raise("unable to initialize AES-256-GCM cipher");
    }
    direction = wanted;
  }

  void run(const void* in, void* out, unsigned length, int wanted) {
    const bool encrypting = wanted == k_encrypting;
    if (runtime::monitoring::stat::enabled()) {
      ++(encrypting ? stat::encrypt::calls : stat::decrypt::calls);
      (encrypting ? stat::encrypt::size : stat::decrypt::size) += length;
    }
    runtime::monitoring::stat scope(encrypting ? &stat::encrypt::time : &stat::decrypt::time, false);
    // The first call fixes the direction; a later call with the other direction raises instead of
    // reinitializing the cipher.
    if (direction != wanted) {
      if (direction != k_unfixed) crypt_error::raise("unable to change initialized direction");
      set_up(wanted);
    }
    if (const char* failure = evp_stream::update(ctx, in, out, length))
      crypt_error::raise(failure, encrypting ? "encrypt" : "decrypt");
  }
};

crypto_t::crypto_t(const lstr_t& pass_phrase, unsigned first, unsigned second) : state_(new state_t) {
  try {
    // The IV is three little-endian words: first, second, and their XOR. For example, first 1 and
    // second 2 give words 1, 2 and 3.
    store_le32(state_->iv, first);
    store_le32(state_->iv + 4, second);
    store_le32(state_->iv + 8, first ^ second);
    derive_key(pass_phrase, state_->key);
  } catch (...) {
    delete state_;
    throw;
  }
}

crypto_t::crypto_t(const crypto_t& other) : state_(other.state_ != nullptr ? new state_t(*other.state_) : nullptr) {}

crypto_t::crypto_t(crypto_t&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

crypto_t::~crypto_t() { delete state_; }

void crypto_t::assign(const crypto_t& other) {
  if (this == &other) return;
  // The copy is built before the old state is deleted, so a failed copy leaves this object
  // unchanged.
  state_t* copy = other.state_ != nullptr ? new state_t(*other.state_) : nullptr;
  delete std::exchange(state_, copy);
}

void crypto_t::assign(crypto_t&& other) {
  if (this == &other) return;
  // Handles self-assignment first; otherwise the source ends with a null state, and the old state
  // of this object is deleted.
  delete std::exchange(state_, std::exchange(other.state_, nullptr));
}

void crypto_t::encrypt(const void* in, void* out, unsigned length) {
  // The state is null only after a move, and then the call raises instead of dereferencing it.
  if (state_ == nullptr) crypt_error::raise("unable to initialize AES-256-GCM cipher");
  state_->run(in, out, length, k_encrypting);
}

void crypto_t::decrypt(const void* in, void* out, unsigned length) {
  if (state_ == nullptr) crypt_error::raise("unable to initialize AES-256-GCM cipher");
  state_->run(in, out, length, k_decrypting);
}

}  // namespace runtime::security::aes
