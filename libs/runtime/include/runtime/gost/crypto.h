// GOST 28147-89 cipher object over the process's GOST engine: a 256-bit key derived from any key
// material (its GOST R 34.11-94 digest), a 64-bit IV, single-block encryption and decryption,
// and CFB encryption and decryption of byte streams.
//
// The direction is fixed by the first block or CFB call after the key or IV was set: crypt and
// cfb_b_encrypt encrypt, decrypt and cfb_b_decrypt decrypt, and a call of the other direction
// fails until set_iv, restart or init unfixes it. An object serves one thread at a time.
// Failures raise gost_crypt_exception (hash_exception while deriving the key).
#pragma once

#include <cstdint>

#include "runtime/stats/atomic.h"

namespace runtime::security::gost {

namespace stat {
namespace encrypt {
extern runtime::atomic::value64u_t calls, size, time;
}
namespace decrypt {
extern runtime::atomic::value64u_t calls, size, time;
}
}  // namespace stat

class crypto_t {
 public:
  // An empty object: it gets its state on init.
  crypto_t() noexcept = default;
  // A new object with the IV, key and direction of `other` (empty when `other` is empty or
  // null) and a cipher context of its own; a fixed direction starts again from the IV.
  explicit crypto_t(const crypto_t* other);
  ~crypto_t();
  crypto_t(const crypto_t&) = delete;
  crypto_t& operator=(const crypto_t&) = delete;

  // Keys the object from `length` bytes of key material (all ones: the NUL-terminated length)
  // and draws a random IV; the direction is unfixed.
  void init(const void* key, unsigned length);
  // The same with the given IV words.
  void init(const void* key, unsigned length, unsigned iv0, unsigned iv1);
  // A new IV with the same key; the direction is unfixed and the stream starts again.
  void restart(unsigned iv0, unsigned iv1);
  void set_iv(const unsigned iv[2]);
  void get_iv(unsigned iv[2]) const;

  // One 64-bit block, word 0 first; `in` and `out` may be the same array. The IV is neither
  // used nor changed.
  void crypt(const unsigned in[2], unsigned out[2]) const;
  void decrypt(const unsigned in[2], unsigned out[2]) const;

  // CFB over `length` bytes, continuing the stream of earlier calls.
  void cfb_b_encrypt(const void* in, void* out, unsigned length);
  void cfb_b_decrypt(const void* in, void* out, unsigned length);

 private:
  struct state_t;

  // The state, keyed; gost_crypt_exception when the object is empty.
  state_t& keyed() const;

  state_t* state_ = nullptr;
};

}  // namespace runtime::security::gost
