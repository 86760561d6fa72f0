// GOST 28147-89 CFB stream filters. Both peers key their cipher from one shared key text; one
// side draws the IV and sends it encrypted with one block encryption, the other decrypts it,
// so both CFB streams start from the same IV and the IV never crosses the wire in the clear.
//
//   unsigned iv[2];
//   auto out = std::make_shared<network::gost_encrypt_filter>(key, iv, true);   // send iv's 8 bytes
//   auto in = std::make_shared<network::gost_decrypt_filter>(key, iv, false);   // iv as received
//
// The stream carries no integrity protection: that is what the peer speaks.
#pragma once

#include <memory>
#include <string>

#include "network/filters/stream_filter.h"

namespace runtime::security::gost {
class crypto_t;
}

namespace network {

class gost_encrypt_filter final : public outcoming_filter {
 public:
  // With `generate`: draws the IV and writes it, encrypted, into `iv`; without: `iv` holds the
  // peer's encrypted IV. Raises the cipher's errors.
  gost_encrypt_filter(const std::string& key, unsigned iv[2], bool generate);
  ~gost_encrypt_filter() override;
  gost_encrypt_filter(const gost_encrypt_filter&) = delete;
  gost_encrypt_filter& operator=(const gost_encrypt_filter&) = delete;

  // Encrypted copies of `in`'s bytes, without callbacks; `in` is left untouched.
  request_queue transform(request_queue& in) override;
  // CFB holds nothing back: always empty.
  request_queue flush() override;
  const char* name() const override { return "GOST encryption filter"; }

 private:
  std::unique_ptr<runtime::security::gost::crypto_t> crypto_;
};

class gost_decrypt_filter final : public incoming_filter {
 public:
  // As gost_encrypt_filter; a filter that generates the IV decrypts the stream that starts
  // from it.
  gost_decrypt_filter(const std::string& key, unsigned iv[2], bool generate);
  ~gost_decrypt_filter() override;
  gost_decrypt_filter(const gost_decrypt_filter&) = delete;
  gost_decrypt_filter& operator=(const gost_decrypt_filter&) = delete;

  // Decrypts `in`'s requests in place and returns them; they must be writable.
  request_queue transform(request_queue& in) override;
  const char* name() const override { return "GOST decryption filter"; }

 private:
  std::unique_ptr<runtime::security::gost::crypto_t> crypto_;
};

}  // namespace network
