/*
 * A client holds a stream key and the block that the peer's signature key made of it. A server
 * recovers the same stream key from that block with its own key. server::encrypt writes an 8-byte
 * big-endian random IV followed by CFB ciphertext. client::decrypt reads that IV back and restarts
 * the same stream, and start_cfb is shared so that the IV step matches on both sides.
 */
#include "runtime/crypto/key_exchange.h"

#include <climits>
#include <cstring>

#include "crypto/gost_stream_internal.h"
#include "runtime/crypto/gost_message.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/gost/crypto.h"
#include "runtime/init/tunables.h"

namespace runtime::security::exchange {

namespace {

using key_error = exceptions_namespace::gost_key_exception;
using namespace gost_stream;

constexpr unsigned k_iv_size = 8;

}  // namespace

client::client(const sh_gost_signature_t& peer_key)
    : stream_key_(std::make_shared<signature::stream_key_t>()), peer_key_(peer_key) {
  // encrypt_key returns a byte array and sets encrypted_key_size_, and ownership of the array
  // moves into encrypted_key_.
  std::unique_ptr<unsigned char[]> block = peer_key_->encrypt_key(*stream_key_, encrypted_key_size_);
  encrypted_key_.reset(reinterpret_cast<char*>(block.release()));
}

message_t client::decrypt(lstr_t message) const {
  // A message shorter than 8 bytes cannot hold the IV, and an 8-byte message decrypts to zero
  // bytes.
  if (message.length < k_iv_size) key_error::raise("corrupted IV");
  const auto* p = reinterpret_cast<const unsigned char*>(message.data);
  gost::crypto_t cipher;
  unsigned iv[2] = {get_be32(p), get_be32(p + 4)};
  start_cfb(cipher, *stream_key_, iv, false, DEBUG);
  // For example, a 20-byte message gives 12 bytes of plaintext.
  const unsigned size = message.length - k_iv_size;
  shared_char_array out(new char[size]);
  cipher.cfb_b_decrypt(p + k_iv_size, out.get(), size);
  return {out, size};
}

server::server(const sh_gost_signature_t& own_key, const lstr_t& encrypted_key)
    : stream_key_(std::make_shared<signature::stream_key_t>()), peer_key_(own_key) {
  peer_key_->decrypt_key(encrypted_key.data, encrypted_key.length, *stream_key_);
}

message_t server::encrypt(const lstr_t& data) const {
  // Capping the length at INT_MAX keeps the 8 added IV bytes from wrapping the unsigned size.
  if (data.length > static_cast<unsigned>(INT_MAX))
    key_error::raise("unable to encrypt %u bytes: a message holds at most %d", data.length, INT_MAX);
  const unsigned size = data.length + k_iv_size;
  shared_char_array out(new char[size]);
  auto* p = reinterpret_cast<unsigned char*>(out.get());
  gost::crypto_t cipher;
  unsigned iv[2];
  start_cfb(cipher, *stream_key_, iv, true, DEBUG);
  // The IV goes first, big-endian, in the layout that client::decrypt reads.
  put_be32(p, iv[0]);
  put_be32(p + 4, iv[1]);
  cipher.cfb_b_encrypt(data.data, p + k_iv_size, data.length);
  return {out, size};
}

}  // namespace runtime::security::exchange
