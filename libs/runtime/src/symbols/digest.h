// SHA-256 of the checked part of a symbol layout file.
//
// Computed over OpenSSL's EVP interface directly until the runtime's own digest classes
// (runtime::hash::sha256_t) are available here; then this becomes a thin use of them.
#pragma once

#include <cstddef>
#include <vector>

namespace runtime::symbols {

class digest_t {
 public:
  digest_t();
  ~digest_t();
  digest_t(const digest_t&) = delete;
  digest_t& operator=(const digest_t&) = delete;

  void feed(const void* data, std::size_t size);
  // The digest bytes; empty when the digest could not be computed.
  std::vector<unsigned char> finish();

 private:
  void* context_;
  bool failed_ = false;
};

}  // namespace runtime::symbols
