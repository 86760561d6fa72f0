// AES-256 in GCM mode used as a plain stream cipher: the key is the SHA-256 digest of a pass
// phrase, the 96-bit IV is made of two 32-bit numbers (the first, the second and their
// exclusive or, each least significant byte first), and no authentication tag is made or
// checked. The stream carries no integrity protection of its own.
//
// The first encrypt or decrypt fixes the direction of an object; a call of the other direction
// fails afterwards. Successive calls continue one stream. An object serves one stream on one
// thread at a time. Failures raise aes::exceptions_namespace::crypt_exception (hash_exception
// while the key is derived).
#pragma once

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

namespace runtime::security::aes {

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
  // A pass phrase of length 0xFFFFFFFF is taken up to its terminating zero.
  explicit crypto_t(const lstr_t& pass_phrase = lstr_t(), unsigned first = 0, unsigned second = 0);
  // The other's key, IV and direction; a fixed direction starts again from the stream's start.
  crypto_t(const crypto_t& other);
  // Takes the other's state over; the other is left without key and IV and refuses to work
  // until it is assigned.
  crypto_t(crypto_t&& other) noexcept;
  ~crypto_t();
  crypto_t& operator=(const crypto_t&) = delete;
  crypto_t& operator=(crypto_t&&) = delete;

  void assign(const crypto_t& other);
  void assign(crypto_t&& other);

  // The next `length` bytes of the stream; `in` and `out` may be the same buffer.
  void encrypt(const void* in, void* out, unsigned length);
  void decrypt(const void* in, void* out, unsigned length);

 private:
  struct state_t;

  state_t* state_;
};

}  // namespace runtime::security::aes
