/*
 * Computes HMAC-MD5 and HMAC-SHA256 over an OpenSSL HMAC context, kept in a state object that init
 * allocates and the destructor frees. Data goes in through update0 or produce, and produce also
 * finishes the digest. After a digest is finished, the next update restarts the context with the
 * same key, so each digest covers one message. The hex text is built lazily from the raw bytes and
 * cleared whenever the context changes.
 */
#include "runtime/hash/hmac.h"

#include "hash/hex.h"
#include "hash/method.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/hash/stat.h"
#include "runtime/stats/monitoring.h"

// HMAC_CTX keeps the key for restarts; its replacement (EVP_MAC) would need the key kept here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>

namespace runtime {

struct if_hmac_t::state_t {
  HMAC_CTX* ctx = nullptr;
  std::uint32_t length = 0;  // 0 until the first finalization
  // 64 bytes hold the digests used here: 16 bytes for MD5 and 32 for SHA-256.
  unsigned char raw[64] = {};
  // 2 * 64 + 1 characters. It is mutable because the const hex_digest fills it on demand.
  mutable char hex[129] = {};
  atomic::value64u_t* calls = nullptr;
  atomic::value64u_t* size = nullptr;
  atomic::value64u_t* time = nullptr;

  ~state_t() { HMAC_CTX_free(ctx); }

  void setup(atomic::value64u_t& calls_counter, atomic::value64u_t& size_counter, atomic::value64u_t& time_counter,
             const EVP_MD* md, const char* key, unsigned key_length) {
    calls = &calls_counter;
    size = &size_counter;
    time = &time_counter;
    monitoring::stat scope(time, false);
    // whole_text marks a NUL-terminated key whose length is taken with strlen.
    if (key_length == whole_text) key_length = static_cast<unsigned>(std::strlen(key));
    // Drops any context from an earlier setup before making a new one.
    HMAC_CTX_free(ctx);
    ctx = HMAC_CTX_new();
    length = 0;
    hex[0] = '\0';
    if (ctx == nullptr || HMAC_Init_ex(ctx, key, static_cast<int>(key_length), md, nullptr) != 1)
      exceptions_namespace::hash_exception::raise("unable to allocate HMAC context");
  }

  void reinitialize() {
    length = 0;
    // With no key and no method given, OpenSSL restarts with the key and digest of the previous
    // initialisation.
    if (HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr) != 1)
      exceptions_namespace::hash_exception::raise("unable to (re)initialize HMAC context");
  }

  void final() {
    unsigned got = 0;
    // A zero length is refused, because length 0 is what marks "not finalized".
    if (HMAC_Final(ctx, raw, &got) != 1 || got == 0)
      exceptions_namespace::hash_exception::raise("unable to finalize HMAC context");
    length = got;
  }

  // Steps shared by update0 and produce.
  void update(const char* data, unsigned data_length, bool finish) {
    monitoring::stat scope(time, false);
    if (data_length == whole_text) data_length = static_cast<unsigned>(std::strlen(data));
    if (monitoring::stat::enabled()) {
      // Calls and sizes are counted only while statistics are on; the size is the resolved length,
      // not whole_text.
      ++*calls;
      *size += data_length;
    }
    // A finished digest starts a new message. For example, produce("a") then update0("b") then
    // finalize gives the HMAC of "b" alone.
    if (length != 0) reinitialize();
    if (HMAC_Update(ctx, reinterpret_cast<const unsigned char*>(data), data_length) != 1)
      exceptions_namespace::hash_exception::raise("unable to update HMAC context");
    if (finish) final();
    // Invalidates the cached hex so that hex_digest rebuilds it from the new state.
    hex[0] = '\0';
  }
};

if_hmac_t::~if_hmac_t() { delete state_; }

void if_hmac_t::update0(const char* data, unsigned length) { state_->update(data, length, false); }

hash::if_digest_t& if_hmac_t::produce(const char* data, unsigned length) {
  state_->update(data, length, true);
  return *this;
}

hash::if_digest_t& if_hmac_t::finalize() {
  // A second finalization with nothing added since keeps the digest: finishing the context
  // again would give a wrong one.
  if (state_->length != 0) return *this;
  state_->final();
  state_->hex[0] = '\0';
  return *this;
}

if_hmac_t& if_hmac_t::restart() {
  state_->reinitialize();
  state_->hex[0] = '\0';
  return *this;
}

const char* if_hmac_t::hex_digest() const {
  // Before any finalization this returns the empty text.
  if (state_->hex[0] == '\0' && state_->length != 0) hash::impl::to_hex(state_->raw, state_->length, state_->hex);
  return state_->hex;
}

// Only the first digest_length bytes are meaningful; before finalization they are all zero.
const unsigned char* if_hmac_t::raw_digest() const { return state_->raw; }

unsigned if_hmac_t::digest_length() const { return state_->length; }

hmac_md5_t::~hmac_md5_t() = default;
hmac_sha256_t::~hmac_sha256_t() = default;

void hmac_md5_t::init(const char* key, unsigned key_length) {
  state_ = new state_t;
  namespace counters = hash::stat::hmac_md5;
  state_->setup(counters::calls, counters::size, counters::time, hash::impl::method::md5(), key, key_length);
}

void hmac_sha256_t::init(const char* key, unsigned key_length) {
  state_ = new state_t;
  namespace counters = hash::stat::hmac_sha256;
  state_->setup(counters::calls, counters::size, counters::time, hash::impl::method::sha256(), key, key_length);
}

std::string hmac_sha256_t::marinade(lstr_t data, lstr_t key) {
  // An empty key returns the data unchanged, not hashed.
  if (key.length == 0) return std::string(data.data, data.length);
  hmac_sha256_t hmac(key.data, key.length);
  // The hex text is copied into the returned string before hmac and its buffer are destroyed.
  return hmac.produce(data.data, data.length).hex_digest();
}

}  // namespace runtime
