// Encrypted messages and encrypted stream keys from outside, decrypted with the key pair of the
// seeds: the first byte chooses the block (bit 0: a stream key, else a message). A block is
// decrypted or refused with gost_key_exception (or the GOST cipher's error); a message that
// decrypts, encrypted again to the same key, decrypts to the same bytes.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "runtime/crypto/gost_message.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/security/gost_signature.h"
#include "seed_key.h"

namespace {

using runtime::security::gost_signature_t;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const runtime::security::sh_gost_signature_t seed_key = kst_fuzz::seed_key_pair();
  const gost_signature_t& key = *seed_key;
  const auto* block = data + 1;
  const auto length = static_cast<unsigned>(size - 1);
  try {
    if ((data[0] & 1) != 0) {
      runtime::security::signature::stream_key_t stream_key;
      key.decrypt_key(block, length, stream_key);
      return 0;
    }
    unsigned plain_size = 0;
    const std::unique_ptr<unsigned char[]> plain = key.decrypt(block, length, plain_size);
    const std::string text(reinterpret_cast<const char*>(plain.get()), plain_size);
    unsigned sealed_size = 0;
    const std::unique_ptr<unsigned char[]> sealed = key.encrypt(text.data(), plain_size, sealed_size);
    unsigned again_size = 0;
    const std::unique_ptr<unsigned char[]> again = key.decrypt(sealed.get(), sealed_size, again_size);
    check(std::string(reinterpret_cast<const char*>(again.get()), again_size) == text);
  } catch (const exceptions_namespace::gost_key_exception::shell&) {
  } catch (const runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception::shell&) {
  }
  return 0;
}
