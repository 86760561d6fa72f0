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

namespace {

using runtime::security::gost_signature_t;

// The key pair that encrypted the seeds; it protects nothing but them.
const char k_private_key[] =
    "; Kestrel (R) Private key file\n; Do not edit!\n"
    "093170b0-f83b-11f1-74aa-0641db96eace\n"
    "4A6631AEAEF603C65E35FFECBEAD65BDBA22FF00EAA7C505BEFFBE2987B31796\n"
    "D12F59AB9277F8471BC77942147FCD4F84248EE67EAC3FFED2DF7A547276A5A6\n"
    "A229CAF536E83A41B5C6E9E078B8745FAC54FE898447A35E46EFD3FAF8F3EEF0"
    "\n; ***EOF***\n";

const gost_signature_t& key_pair() {
  static const gost_signature_t* key = [] {
    auto* made = new gost_signature_t;
    made->load_pri_buf(runtime::lstr_t(k_private_key));
    return made;
  }();
  return *key;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const gost_signature_t& key = key_pair();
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
