// Keyed digests (HMAC-MD5, HMAC-SHA-256). One object keeps its key and can produce one HMAC
// after another: feeding after a finalization starts a new HMAC by itself. A length of
// `whole_text` stands for the length of a NUL-terminated text, for keys and data alike.
// Failures raise hash_exception.
#pragma once

#include "runtime/hash/digest.h"

#include <string>

namespace runtime {

class if_hmac_t : public hash::if_digest_t {
 public:
  struct state_t;
  static constexpr unsigned whole_text = static_cast<unsigned>(-1);

  ~if_hmac_t() override;
  if_hmac_t(const if_hmac_t&) = delete;
  if_hmac_t& operator=(const if_hmac_t&) = delete;

  // Adds data (after a finalization: to a new HMAC under the same key).
  void update0(const char* data, unsigned length = whole_text);
  // One whole HMAC of `data` in one call.
  hash::if_digest_t& produce(const char* data, unsigned length = whole_text);
  hash::if_digest_t& finalize();
  // Starts a new HMAC with the same key and method.
  if_hmac_t& restart();

  // No finalization check: before the first one the length is 0 and the text empty.
  const char* hex_digest() const override;
  const unsigned char* raw_digest() const override;
  unsigned digest_length() const override;

 protected:
  if_hmac_t() = default;

  state_t* state_ = nullptr;
};

class hmac_md5_t : public if_hmac_t {
 public:
  explicit hmac_md5_t(const char* key, unsigned key_length = whole_text) { init(key, key_length); }
  ~hmac_md5_t() override;

 private:
  void init(const char* key, unsigned key_length);
};

class hmac_sha256_t : public if_hmac_t {
 public:
  explicit hmac_sha256_t(const char* key, unsigned key_length = whole_text) { init(key, key_length); }
  ~hmac_sha256_t() override;

  // With an empty key a copy of `data`, else the hexadecimal HMAC-SHA-256 of `data` under `key`.
  static std::string marinade(lstr_t data, lstr_t key);

 private:
  void init(const char* key, unsigned key_length);
};

}  // namespace runtime
