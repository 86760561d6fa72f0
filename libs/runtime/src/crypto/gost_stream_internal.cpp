/*
 * Helpers shared by the key exchange: 32-bit big-endian packing, stream keys filled from the
 * cryptographic random source, and the start of a CFB stream. start_cfb keys the cipher, settles
 * the IV (fresh or given), encrypts that IV once as a block and installs the result as the
 * cipher's IV. Both IV forms are traced when the flag is set and the GOST subsystem logs DEBUG.
 */
#include "crypto/gost_stream_internal.h"

#include "runtime/crypto/gost_message.h"
#include "runtime/gost/crypto.h"
#include "runtime/logging/log.h"
#include "runtime/logging/subsystem.h"
#include "runtime/random/random.h"

namespace runtime::security::gost_stream {

namespace {

// Zero both when `debug` is false and when the subsystem does not log DEBUG, so callers only test
// the returned code.
unsigned debug_code(bool debug) {
  return debug ? logging::is_logged(logging::SS_GOST, logging::msgclass::DEBUG) : 0;
}

}  // namespace

void put_be32(unsigned char* p, unsigned v) noexcept {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

unsigned get_be32(const unsigned char* p) noexcept {
  // Most significant byte first: bytes 12 34 56 78 give 0x12345678, the inverse of put_be32.
  return static_cast<unsigned>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void new_key(signature::stream_key_t& key, bool debug) {
  for (unsigned char& byte : key.key) byte = random::cprng_rand();
  announce_key(debug);
}

void announce_key(bool debug) {
  // The key itself never reaches a log.
  if (const unsigned code = debug_code(debug)) logging::log(0, code, "Key: %s", "<32 bytes, not shown>");
}

void start_cfb(gost::crypto_t& cipher, const signature::stream_key_t& key, unsigned iv[2], bool random_iv, bool debug) {
  if (random_iv) {
    cipher.init(key.key, sizeof key.key);
    // init chose the IV, and it is read back into `iv` so that the caller can send it.
    cipher.get_iv(iv);
  } else {
    cipher.init(key.key, sizeof key.key, iv[0], iv[1]);
  }
  const unsigned code = debug_code(debug);
  if (code != 0) logging::log(0, code, "Decrypted IV=%08x:%08x", iv[0], iv[1]);
  unsigned encrypted[2];
  // The block-encrypted IV becomes the feedback register, and both ends must take this same step
  // to produce matching streams.
  cipher.crypt(iv, encrypted);
  cipher.set_iv(encrypted);
  if (code != 0) logging::log(0, code, "Encrypted IV=%08x:%08x", encrypted[0], encrypted[1]);
}

}  // namespace runtime::security::gost_stream
