/*
 * Encrypts and decrypts whole messages and bare stream keys with the key of a gost_signature_t.
 * Each call makes or recovers a stream key: new_key creates it, and pkey_context wraps it in, or
 * unwraps it from, the GOST engine's public-key encryption. For a message, start_cfb then sets up
 * the CFB cipher over the data. A message frame is a head marker, the version, the transport
 * length k, two IV words, a 32-byte GOST digest of the plain data, k transported key bytes, the
 * cipher text and a tail marker. A key frame keeps only the head, version, k, transported key and
 * tail. Decryption checks the markers, version and lengths before touching the key, and for a
 * message checks the digest of the decrypted data afterwards.
 */
#include "runtime/crypto/gost_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "crypto/gost_stream_internal.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/gost/crypto.h"
#include "runtime/gost/engine.h"
#include "runtime/hash/digest.h"
#include "runtime/init/tunables.h"
#include "runtime/security/gost_signature.h"

namespace runtime::security {

// The key bytes are wiped when the holder goes out of scope.
signature::stream_key_t::~stream_key_t() { OPENSSL_cleanse(key, sizeof key); }

namespace {

using key_error = exceptions_namespace::gost_key_exception;
using namespace gost_stream;

// Every frame carries this version word, and both decrypt paths refuse any other value.
constexpr unsigned k_version = 0x01010101;
constexpr unsigned char k_message_head[4] = {0x47, 0x52, 0x34, 0x10};
constexpr unsigned char k_message_tail[4] = {0x10, 0x34, 0x52, 0x47};
constexpr unsigned char k_key_head[4] = {0x67, 0x72, 0x34, 0x10};
constexpr unsigned char k_key_tail[4] = {0x10, 0x34, 0x72, 0x67};
// Head, version, K, two IV words and the digest; and the tail.
constexpr unsigned k_message_frame = 52 + 4;
// Head, version and K; and the tail.
constexpr unsigned k_key_frame = 12 + 4;

[[noreturn]] void fail(const char* what) { key_error::raise("%s because of %s", what, ssl::ssl_error().c_str()); }

// The flag handed to new_key, start_cfb and announce_key.
bool debug() { return signature::DEBUG; }

// A public-key context of the GOST engine on the key, ready to encrypt or to decrypt.
class pkey_context {
 public:
  // pkey_ keeps the key alive as long as the context. Because a throwing constructor runs no
  // destructor, the context is freed here before fail.
  pkey_context(const gost_signature_t& key, bool encrypt) : pkey_(key.make_evp_pkey()) {
    ctx_ = EVP_PKEY_CTX_new(pkey_.get(), runtime::gost::engine_t::instance().engine());
    if (ctx_ == nullptr || (encrypt ? EVP_PKEY_encrypt_init(ctx_) : EVP_PKEY_decrypt_init(ctx_)) <= 0) {
      EVP_PKEY_CTX_free(ctx_);
      fail("unable to create pkey context");
    }
  }
  ~pkey_context() { EVP_PKEY_CTX_free(ctx_); }
  pkey_context(const pkey_context&) = delete;
  pkey_context& operator=(const pkey_context&) = delete;

  // The length of the transported form of a 32-byte key.
  unsigned transport_size() {
    std::size_t size = 0;
    // Called with a null output buffer, EVP_PKEY_encrypt only reports the length for a 32-byte
    // input.
    const unsigned char probe[32] = {};
    if (EVP_PKEY_encrypt(ctx_, nullptr, &size, probe, sizeof probe) <= 0)
      fail("unable to determine encrypted key length");
    // A length of 0 or above 0xFFFF is refused. This bound is what keeps the totals in encrypt
    // within 32 bits.
    if (size == 0 || size > 0xFFFF) key_error::raise("unable to determine encrypted key length because of %s", "no sensible length");
    return static_cast<unsigned>(size);
  }

  // Writes exactly `size` bytes of the transported key.
  void transport(const signature::stream_key_t& key, unsigned char* out, unsigned size) {
    // `written` starts as the buffer's capacity and has to come back unchanged.
    std::size_t written = size;
    if (EVP_PKEY_encrypt(ctx_, out, &written, key.key, sizeof key.key) <= 0) fail("unable to encrypt key");
    if (written != size) key_error::raise("unable to encrypt key because of %s", "a length other than the one announced");
  }

  // Recovers the key from `size` transported bytes; the key is zeroed when that fails.
  void receive(const unsigned char* in, unsigned size, signature::stream_key_t& key) {
    std::size_t length = 0;
    // The length is checked before anything is written into key.key.
    if (EVP_PKEY_decrypt(ctx_, nullptr, &length, in, size) <= 0) fail("unable to check decrypted key length");
    if (length != sizeof key.key) key_error::raise("unexpected decrypted key size %lu", static_cast<unsigned long>(length));
    const bool ok = EVP_PKEY_decrypt(ctx_, key.key, &length, in, size) > 0;
    if (!ok || length != sizeof key.key) {
      // A failed or short decrypt wipes whatever was written into the key before raising.
      OPENSSL_cleanse(key.key, sizeof key.key);
      if (!ok) fail("unable to decrypt key");
      key_error::raise("unexpected decrypted key size %lu", static_cast<unsigned long>(length));
    }
    announce_key(debug());
  }

 private:
  gost_signature_t::evp_pkey_holder_t pkey_;
  EVP_PKEY_CTX* ctx_ = nullptr;
};

void gost_digest(const unsigned char* data, unsigned size, unsigned char out[32]) {
  hash::gost_t digest;
  digest.feed(lstr_t(reinterpret_cast<const char*>(data), size));
  digest.finalize();
  digest.copy_to(out);
}

// Writes the 12-byte frame start: the marker, then the version and the transport length big-endian
// at offsets 4 and 8.
void put_head(unsigned char* p, const unsigned char head[4], unsigned transport_size) {
  std::memcpy(p, head, 4);
  put_be32(p + 4, k_version);
  put_be32(p + 8, transport_size);
}

}  // namespace

std::unique_ptr<unsigned char[]> gost_signature_t::encrypt(const void* data, unsigned size, unsigned& out_size) const {
  // The format has room for more, but its users cannot take it: refused, never cut.
  if (size > static_cast<unsigned>(INT_MAX))
    key_error::raise("unable to encrypt %u bytes: an encrypted message holds at most %d", size, INT_MAX);
  signature::stream_key_t key;
  new_key(key, debug());
  pkey_context ctx(*this, true);
  const unsigned k = ctx.transport_size();
  gost::crypto_t cipher;
  unsigned iv[2];
  start_cfb(cipher, key, iv, true, debug());
  // Example: with k = 100 and size = 10, total is 166. The transported key is at 52..151, the
  // cipher text at 152..161 and the tail at 162..165. Size is at most INT_MAX and k at most
  // 0xFFFF, so the sum cannot wrap.
  const unsigned total = k + size + k_message_frame;
  std::unique_ptr<unsigned char[]> out(new unsigned char[total]);
  unsigned char* p = out.get();
  put_head(p, k_message_head, k);
  put_be32(p + 12, iv[0]);
  put_be32(p + 16, iv[1]);
  // The digest covers the plain data, so decrypt can check it only after decrypting.
  gost_digest(static_cast<const unsigned char*>(data), size, p + 20);
  ctx.transport(key, p + 52, k);
  cipher.cfb_b_encrypt(data, p + 52 + k, size);
  std::memcpy(p + 52 + k + size, k_message_tail, 4);
  out_size = total;
  return out;
}

std::unique_ptr<unsigned char[]> gost_signature_t::decrypt(const void* data, unsigned size, unsigned& out_size) const {
  const auto* p = static_cast<const unsigned char*>(data);
  // 56 bytes is the frame with an empty transported key and empty data.
  if (size < k_message_frame) key_error::raise("invalid encrypted data: %lu bytes only", static_cast<unsigned long>(size));
  if (std::memcmp(p, k_message_head, 4) != 0 || std::memcmp(p + size - 4, k_message_tail, 4) != 0)
    key_error::raise("missed encryption marker");
  if (const unsigned version = get_be32(p + 4); version != k_version)
    key_error::raise("unknown encrypt version 0x%x", version);
  const unsigned k = get_be32(p + 8);
  // The sum is taken in 64 bits so a huge k cannot wrap past the check. This also makes n below
  // non-negative.
  if (static_cast<std::uint64_t>(k) + k_message_frame > size) key_error::raise("corrupted encrypted message");
  signature::stream_key_t key;
  // A temporary context is enough, since the key is needed only once.
  pkey_context(*this, false).receive(p + 52, k, key);
  gost::crypto_t cipher;
  unsigned iv[2] = {get_be32(p + 12), get_be32(p + 16)};
  start_cfb(cipher, key, iv, false, debug());
  const unsigned n = size - k - k_message_frame;
  std::unique_ptr<unsigned char[]> out(new unsigned char[n]);
  cipher.cfb_b_decrypt(p + 52 + k, out.get(), n);
  unsigned char digest[32];
  gost_digest(out.get(), n, digest);
  // CRYPTO_memcmp compares in constant time. On a mismatch the decrypted bytes are wiped before
  // raising.
  if (CRYPTO_memcmp(digest, p + 20, sizeof digest) != 0) {
    OPENSSL_cleanse(out.get(), n);
    key_error::raise("corrupted encrypted message content");
  }
  out_size = n;
  return out;
}

std::unique_ptr<unsigned char[]> gost_signature_t::encrypt_key(signature::stream_key_t& key, unsigned& out_size) const {
  // The new key is written into the caller's `key`, and only its transported form goes into the
  // frame.
  new_key(key, debug());
  pkey_context ctx(*this, true);
  const unsigned k = ctx.transport_size();
  std::unique_ptr<unsigned char[]> out(new unsigned char[k + k_key_frame]);
  put_head(out.get(), k_key_head, k);
  ctx.transport(key, out.get() + 12, k);
  std::memcpy(out.get() + 12 + k, k_key_tail, 4);
  out_size = k + k_key_frame;
  return out;
}

void gost_signature_t::decrypt_key(const void* data, unsigned size, signature::stream_key_t& key) const {
  const auto* p = static_cast<const unsigned char*>(data);
  // The key is wiped first, so every failure below leaves it zeroed.
  OPENSSL_cleanse(key.key, sizeof key.key);
  if (size < k_key_frame) key_error::raise("invalid encrypted key: %lu bytes only", static_cast<unsigned long>(size));
  if (std::memcmp(p, k_key_head, 4) != 0 || std::memcmp(p + size - 4, k_key_tail, 4) != 0)
    key_error::raise("missed key encryption marker");
  if (const unsigned version = get_be32(p + 4); version != k_version)
    key_error::raise("unknown key encrypt version 0x%x", version);
  const unsigned k = get_be32(p + 8);
  // Unlike a message frame, a key frame has to be exactly k + 16 bytes long.
  if (static_cast<std::uint64_t>(k) + k_key_frame != size) key_error::raise("corrupted encrypted key");
  pkey_context(*this, false).receive(p + 12, k, key);
}

}  // namespace runtime::security
