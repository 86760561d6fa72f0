// A 32-byte GOST 28147-89 stream key agreed between a party that knows only a public key (the
// client) and the holder of the matching private key (the server), after which the server sends
// data that only that client can read.
//
// The client makes the key and hands its encrypted block (the encrypted stream key of
// runtime/crypto/gost_message.h) to the caller, who carries it to the server. Each server
// message is then
//   IV word 0, IV word 1 (big-endian), the data encrypted with GOST 28147-89 in CFB mode,
// starting from the IV encrypted once as a block. Every message is independent of the others.
// A message decrypted with a wrong key gives garbage of the right length: the messages carry no
// integrity protection. A message carries at most 2^31 - 1 bytes of data.
//
// Failures raise gost_key_exception (and the errors of the GOST cipher). The objects take no
// locks; encrypt and decrypt do not change them, so one object may serve several threads.
#pragma once

#include <memory>
#include <tuple>

#include "runtime/security/gost_signature.h"
#include "runtime/text/lstr.h"
#include "runtime/utils/shared_char_array.h"

namespace runtime::security::signature {
struct stream_key_t;
}

namespace runtime::security::exchange {

// A message: the bytes and their count.
using message_t = std::tuple<shared_char_array, unsigned>;

class client {
 public:
  // Makes a new stream key and encrypts it to the server's public key.
  explicit client(const sh_gost_signature_t& peer_key);

  // The encrypted stream key for the server.
  const shared_char_array& encrypted_key() const noexcept { return encrypted_key_; }
  unsigned encrypted_key_size() const noexcept { return encrypted_key_size_; }

  // The data of a server message.
  message_t decrypt(lstr_t message) const;

 private:
  std::shared_ptr<signature::stream_key_t> stream_key_;
  sh_gost_signature_t peer_key_;
  shared_char_array encrypted_key_;
  unsigned encrypted_key_size_ = 0;
};

class server {
 public:
  // Recovers the stream key from the client's encrypted block with the server's key pair.
  server(const sh_gost_signature_t& own_key, const lstr_t& encrypted_key);

  // A message carrying the data.
  message_t encrypt(const lstr_t& data) const;

 private:
  std::shared_ptr<signature::stream_key_t> stream_key_;
  sh_gost_signature_t peer_key_;
};

}  // namespace runtime::security::exchange
