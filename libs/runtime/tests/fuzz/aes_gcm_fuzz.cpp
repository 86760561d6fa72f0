// AES-256-GCM stream decryption of data from outside: the first byte is the length of the pass
// phrase (modulo 64), the next eight the two IV numbers, then the pass phrase and the data.
// The data are decrypted in two calls, cut where the second IV byte says; a fresh object of
// the same key encrypts the result back to the data in one call. Failures raise crypt_exception.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "runtime/crypto/aes_gcm.h"
#include "runtime/exceptions/kinds.h"

namespace {

using runtime::security::aes::crypto_t;

unsigned number_at(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::size_t phrase_length = std::min<std::size_t>(data[0] % 64, size - 9);
  const unsigned first = number_at(data + 1), second = number_at(data + 5);
  const runtime::lstr_t phrase = kst_fuzz::view(data + 9, phrase_length);
  const std::string sealed = kst_fuzz::text(data + 9 + phrase_length, size - 9 - phrase_length);
  try {
    crypto_t decryptor(phrase, first, second);
    std::string plain(sealed.size(), '\0');
    const std::size_t cut = std::min<std::size_t>(data[2], sealed.size());
    decryptor.decrypt(sealed.data(), plain.data(), static_cast<unsigned>(cut));
    decryptor.decrypt(sealed.data() + cut, plain.data() + cut, static_cast<unsigned>(sealed.size() - cut));
    crypto_t encryptor(phrase, first, second);
    std::string again(plain.size(), '\0');
    encryptor.encrypt(plain.data(), again.data(), static_cast<unsigned>(plain.size()));
    if (again != sealed) __builtin_trap();
  } catch (const runtime::security::aes::exceptions_namespace::crypt_exception::shell&) {
  }
  return 0;
}
