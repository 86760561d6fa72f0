#include "network/filters/gost_filter.h"

#include "runtime/gost/crypto.h"

namespace network {

namespace {

using runtime::security::gost::crypto_t;

// Keys the cipher and exchanges the IV: a generating side exports its IV encrypted with one
// block, the other side decrypts what it received into its IV. Both leave the cipher's
// direction open, so either CFB direction may follow.
std::unique_ptr<crypto_t> keyed(const std::string& key, unsigned iv[2], bool generate) {
  auto crypto = std::make_unique<crypto_t>();
  crypto->init(key.data(), static_cast<unsigned>(key.size()));
  unsigned plain[2];
  if (generate) {
    crypto->get_iv(plain);
    crypto->crypt(plain, iv);
  } else {
    crypto->decrypt(iv, plain);
  }
  crypto->set_iv(plain);
  return crypto;
}

}  // namespace

gost_encrypt_filter::gost_encrypt_filter(const std::string& key, unsigned iv[2], bool generate)
    : crypto_(keyed(key, iv, generate)) {}
gost_encrypt_filter::~gost_encrypt_filter() = default;

request_queue gost_encrypt_filter::transform(request_queue& in) {
  request_queue out = in.clone();
  for (request_queue::request* r = out.front(); r != nullptr; r = r->next()) {
    const asio::mutable_buffer bytes = r->mutable_buffer();
    crypto_->cfb_b_encrypt(bytes.data(), bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return out;
}

request_queue gost_encrypt_filter::flush() { return request_queue(); }

gost_decrypt_filter::gost_decrypt_filter(const std::string& key, unsigned iv[2], bool generate)
    : crypto_(keyed(key, iv, generate)) {}
gost_decrypt_filter::~gost_decrypt_filter() = default;

request_queue gost_decrypt_filter::transform(request_queue& in) {
  for (request_queue::request* r = in.front(); r != nullptr; r = r->next()) {
    const asio::mutable_buffer bytes = r->mutable_buffer();
    crypto_->cfb_b_decrypt(bytes.data(), bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return std::move(in);
}

}  // namespace network
